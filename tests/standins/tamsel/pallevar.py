"""Test stand-in of the source-analysis module tamsel.pallevar: iterators over encoded symbol information.

The classes, capsule storage and capsule functions come from the native core
_ostrima_standins (built under build/tests/lib)."""

import _ostrima_standins as _core

globals().update(_core.classes(__name__))
__pyx_capi__ = {}


def _var(name, signature, value):
    __pyx_capi__[name] = _core.variable(signature, value)
    globals()[name] = value


def _func(name):
    __pyx_capi__[name] = _core.function(name)

from tamsel.tolbray import CEncodedTolbrayReader


def decode_infos(compound_ibytes):
    """The records of compound info bytes: an encoded string (token table, record count, one
    token-built string per record). A record reads b":" kind b"@" location [b"|" type hint];
    an empty location is the primary one (None here)."""
    reader = CEncodedTolbrayReader()
    reader.InitWithBytes(compound_ibytes)
    records = []
    for _ in range(reader.ReadInt()):
        rec = reader.ReadTokenizedBytes()
        if len(rec) < 3 or rec[0:1] != b":" or rec[2:3] != b"@":
            raise ValueError("bad info record %r" % (rec,))
        loc, _, hint = rec[3:].partition(b"|")
        records.append((rec[1], loc.decode() if loc else None, hint))
    return records


_core.set_info_decoder(decode_infos)
_var("kExhaustedIterValue", "PyObject *", object())
_func("InfoBytesIter")
