"""Pure-Python reference of the encoded analysis-cache strings: the writer's side and a
decoder with the reader's contract, used to check the native reader."""

ALL_ONES = (1 << 64) - 1
MAX_INT_BYTES = 11


def enc_int(v, *, long_form=False):
    """The shortest form (or the multi-byte form when `long_form`) of `v`."""
    assert 0 <= v < ALL_ONES
    if v < 128 and not long_form:
        return bytes([0x80 | v])
    groups = []
    while True:
        groups.append(v & 0x3F)
        v >>= 6
        if not v:
            break
    if len(groups) == 1:
        groups.append(0)
    out = [g for g in groups[:-1]]
    out.append(0x80 | groups[-1])
    return bytes(out)


def enc_tokens(tokens):
    return enc_int(len(tokens)) + b"".join(enc_int(len(t)) + t for t in tokens)


def enc_refs(indices):
    """A token-built string from token indices."""
    return b"".join(enc_int((i << 1) | (k == len(indices) - 1)) for k, i in enumerate(indices))


def enc_dict(entries):
    """entries: list of (key indices, value indices)."""
    return enc_int(len(entries)) + b"".join(enc_refs(k) + enc_refs(v) for k, v in entries)


class Truncated(ValueError):
    pass


class RefReader:
    """Decodes like the native reader; errors are ValueError with the same texts."""

    def __init__(self, data):
        self.init_with_bytes(data)

    def init_with_bytes(self, data):
        """Like the native InitWithBytes: on a failure the data and the tokens read stay."""
        self.data = data
        self.pos = 0
        self.tokens = []
        self.read_tokens()

    def read_int(self):
        d, p = self.data, self.pos
        if p >= len(d):
            raise ValueError("Invalid encoded byte string: buffer too short in ReadInt")
        b = d[p]
        p += 1
        if b & 0x80:
            self.pos = p
            return b - 0x80
        value, k = b & 0x3F, 1
        while True:
            if p >= len(d):
                self.pos = p
                raise ValueError("Invalid encoded byte string: buffer too short in ReadInt")
            if k == MAX_INT_BYTES:
                self.pos = p
                raise ValueError("Invalid encoded byte string: integer too long in ReadInt")
            b = d[p]
            p += 1
            value = (value + ((b & 0x3F) << (6 * k))) & ALL_ONES
            if b & 0x80:
                break
            k += 1
        self.pos = p
        if value == ALL_ONES:
            raise ValueError("Invalid encoded byte string: reserved integer value in ReadInt")
        return value

    def read_bytes(self, n):
        if n > len(self.data) - self.pos:
            raise ValueError("Invalid encoded byte string: buffer too short in ReadBytes")
        r = self.data[self.pos:self.pos + n]
        self.pos += n
        return r

    def read_tokens(self):
        for _ in range(self.read_int()):
            self.tokens.append(self.read_bytes(self.read_int()))

    def read_tokenized(self):
        parts = []
        while True:
            v = self.read_int()
            i, last = v >> 1, v & 1
            if i >= len(self.tokens):
                raise ValueError("Bad token reference: = {}, token list len = {}".format(
                    i, len(self.tokens)))
            parts.append(self.tokens[i])
            if last:
                return b"".join(parts)

    def read_dict(self, d, str_keys):
        for _ in range(self.read_int()):
            k = self.read_tokenized()
            v = self.read_tokenized()
            if str_keys:
                k = k.decode("utf-8", "replace")
            d[k] = v
        return d
