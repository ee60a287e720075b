"""monitoring/ stands in layers (docs/layout.md): no file uses a file that uses it back. Checked
on the sources' #include lines, a header and the source of the same name taken as one unit, and
on the built objects, where a use is a symbol that one object needs and another defines."""

import collections
import glob
import os
import re
import subprocess

import pytest

from xpy_support import BUILD_DIR

SOURCE_DIR = os.environ.get("ZORV_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
MONITORING = os.path.join(SOURCE_DIR, "monitoring")


def circles(uses):
    """The strongly connected parts of more than one node (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(uses.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            part = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                part.append(other)
                if other == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for node in sorted(uses):
        if node not in index:
            visit(node)
    return found


def include_uses():
    names = [n for n in os.listdir(MONITORING) if n.endswith((".h", ".cpp"))]
    unit = lambda name: name.rsplit(".", 1)[0]
    uses = collections.defaultdict(set)
    for name in names:
        with open(os.path.join(MONITORING, name)) as f:
            for included in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M):
                if included in names and unit(included) != unit(name):
                    uses[unit(name)].add(unit(included))
        uses.setdefault(unit(name), set())
    return uses


def object_uses(objects):
    defined, needed = {}, {}
    for path in objects:
        name = os.path.basename(path)[:-len(".o")]
        out = subprocess.run(["nm", path], capture_output=True, text=True, check=True).stdout
        needed[name] = set()
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == "U":
                needed[name].add(fields[1])
            elif len(fields) == 3 and fields[1] in "TDBR":
                defined.setdefault(fields[2], name)
    return {name: {defined[s] for s in symbols if s in defined and defined[s] != name}
            for name, symbols in needed.items()}


def test_circles_are_found():
    assert circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c"]]
    assert circles({"a": {"b"}, "b": set()}) == []


def test_includes_form_layers():
    uses = include_uses()
    assert len(uses) > 20
    assert circles(uses) == []


def test_objects_form_layers():
    objects = [p for p in glob.glob(os.path.join(BUILD_DIR, "**", "*.cpp.o"), recursive=True)
               if os.path.dirname(os.path.relpath(p, BUILD_DIR)).startswith(("monitoring", "CMakeFiles"))
               and os.path.basename(p)[:-len(".cpp.o")] + ".cpp" in os.listdir(MONITORING)]
    if not objects:
        pytest.skip("no objects of monitoring/ in %s" % BUILD_DIR)
    uses = object_uses(objects)
    assert len(uses) == len([n for n in os.listdir(MONITORING) if n.endswith(".cpp")])
    assert circles(uses) == []
