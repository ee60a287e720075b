"""Stand-in of the IDE's fanwick.belmaro: a QObject whose `destroyed` signal has connect and
disconnect, and whose disconnect raises RuntimeError once the object is gone."""


class _Signal:
    def __init__(self, owner):
        self._owner = owner
        self.slots = []

    def connect(self, slot):
        self.slots.append(slot)

    def disconnect(self, slot):
        if self._owner.gone:
            raise RuntimeError("wrapped C/C++ object has been deleted")
        self.slots.remove(slot)


class QObject:
    def __init__(self):
        self.gone = False
        self.destroyed = _Signal(self)

    def delete(self):
        """Dies the way a Qt object does: `destroyed` fires, then the object is gone."""
        for slot in list(self.destroyed.slots):
            slot(self)
        self.gone = True
