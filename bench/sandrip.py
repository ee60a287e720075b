"""zorvutils.sandrip against the plain-Python functions it replaces.

Run: build/python3.12 bench/sandrip.py
"""

import operator
import random

from _bench import Case, main
from zorvutils import sandrip


def py_chain(*callables):
    def chained(arg):
        for c in callables:
            arg = c(arg)
        return arg
    return chained


def py_any(*callables):
    def or_callable(*args):
        return any(c(*args) for c in callables)
    return or_callable


class Node:
    def __init__(self, name):
        self.name = name

    def parent(self, path):
        return path.rpartition("/")[0]

    def is_hidden(self, name):
        return name.startswith(".")


def mixed_text(size):
    """Mostly source text, some non-ASCII, a few invalid bytes."""
    rng = random.Random(1)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(10)
        if kind < 7:
            out += rng.choice((b"def f(x):\n", b"    return x  # ok\n", b"import os\n"))
        elif kind < 9:
            out += rng.choice(("\u00e9t\u00e9 ", "\u20ac ", "\U0001F600 ")).encode()
        else:
            out += rng.randbytes(3)
    return bytes(out[:size])


def cases():
    node = Node("node")
    # The documented use: operator-module callables, whose own work is small.
    chain_operator = (operator.itemgetter(1), operator.attrgetter("name"), len)
    chain_str = (operator.itemgetter(0), str.strip, str.lower)
    chain_methods = (node.parent, node.parent, str.upper)
    tests_str = (str.isdigit, str.isupper, str.isspace)
    tests_methods = (node.is_hidden, str.isdigit, node.is_hidden)
    decode = "a0.decode('utf-8', 'replace')"
    chain, any_of = sandrip.ChainSingleArgCallables, sandrip.AnyTestCallableFromCallables
    return [
        Case("chained: 3 operator callables", chain(*chain_operator), py_chain(*chain_operator),
             (("key", node),)),
        Case("chained: itemgetter, 2 str methods", chain(*chain_str), py_chain(*chain_str),
             (["  Text  "],)),
        Case("chained: 2 bound methods, 1 str method", chain(*chain_methods),
             py_chain(*chain_methods), ("a/b/c",)),
        Case("or_callable: 3 str tests, all false", any_of(*tests_str), py_any(*tests_str),
             ("abc",)),
        Case("or_callable: 3 str tests, first true", any_of(*tests_str), py_any(*tests_str),
             ("123",)),
        Case("or_callable: 2 bound methods, all false", any_of(*tests_methods),
             py_any(*tests_methods), ("name",)),
        Case("AsUnicodeReplace: short ASCII", sandrip.AsUnicodeReplace, decode, (b"import os",)),
        Case("AsUnicodeReplace: short invalid", sandrip.AsUnicodeReplace, decode,
             (b"ab\xff\xc3(\xed\xa0\x80",)),
        Case("AsUnicodeReplace: 4 KB mixed", sandrip.AsUnicodeReplace, decode,
             (mixed_text(4096),)),
    ]


if __name__ == "__main__":
    main(cases(), title="zorvutils.sandrip")
