"""The native contract of lexaro and tolbray: capsule tables with their exact signature strings,
instance sizes, field offsets and method-table capsules, seen from Python through ctypes."""

import ctypes
import sys

import pytest

from tamsel_support import capsule_name, capsule_pointer, vtable_of, word

import tamsel.lexaro as L
import tamsel.tolbray as T

LEXARO_CAPI = [
    ("AsUtf8", "PyObject *(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_AsUtf8 *__pyx_optional_args)"),
    ("AsUnicode", "PyObject *(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_AsUnicode *__pyx_optional_args)"),
    ("AsStr", "PyObject *(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_AsStr *__pyx_optional_args)"),
    ("AsStrFromPtr", "PyObject *(char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)"),
    ("AsUtf8FromPtr", "PyObject *(char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)"),
    ("BytesForInteger", "PyObject *(Py_ssize_t, int __pyx_skip_dispatch)"),
    ("IntegerForBytes", "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_IntegerForBytes *__pyx_optional_args)"),
    ("GetOneByte", "unsigned char (PyObject *, Py_ssize_t)"),
    ("Utf8Concat5", "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int __pyx_skip_dispatch)"),
    ("Utf8Len", "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_Utf8Len *__pyx_optional_args)"),
    ("CharLen", "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_CharLen *__pyx_optional_args)"),
    ("IsUtf8LeadByte", "int (unsigned char, int __pyx_skip_dispatch)"),
    ("_CountCharsInUtf8Ptr", "Py_ssize_t (unsigned char const *, Py_ssize_t)"),
    ("CharOffsetForUtf8Offset", "Py_ssize_t (PyObject *, Py_ssize_t, int __pyx_skip_dispatch)"),
    ("_NonInlineUcs4CharAtUtf8Pos", "Py_UCS4 (char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)"),
    ("TextPosInfo", "struct __pyx_obj_6tamsel_6lexaro__CTextPosInfo *(int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_TextPosInfo *__pyx_optional_args)"),
    ("Intern", "PyObject *(PyObject *, int __pyx_skip_dispatch)"),
    ("IsSequenceOfStrings", "int (PyObject *, int __pyx_skip_dispatch)"),
]

TOLBRAY_CAPI = [
    ("ObtainWritableTolbray", "struct __pyx_obj_6tamsel_7tolbray_CWritableTolbray *(int __pyx_skip_dispatch)"),
    ("ReleaseWritableTolbray", "PyObject *(struct __pyx_obj_6tamsel_7tolbray_CWritableTolbray *, int __pyx_skip_dispatch)"),
]

@pytest.mark.parametrize("module, table", [(L, LEXARO_CAPI), (T, TOLBRAY_CAPI)],
                         ids=["lexaro", "tolbray"])
def test_capsule_table(module, table):
    capi = module.__pyx_capi__
    assert type(capi) is dict
    assert [(k, capsule_name(v).decode()) for k, v in capi.items()] == table
    for name, signature in table:
        assert capsule_pointer(capi[name], signature.encode())


@pytest.mark.parametrize("cls, size, slots", [
    (L._CTextPosInfo, 48, 2), (T.CWritableTolbray, 4144, 8), (T.CEncodedTolbrayReader, 72, 6),
], ids=["textposinfo", "writable", "reader"])
def test_instance_sizes_and_vtables(cls, size, slots):
    assert cls.__basicsize__ == size and cls.__itemsize__ == 0
    table = vtable_of(cls)
    obj = cls()
    assert word(obj, 16, ctypes.c_void_p) == table
    entries = (ctypes.c_void_p * slots).from_address(table)
    assert all(entries)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})  # final classes


def test_text_pos_info_layout():
    p = L.TextPosInfo(3, 5, 7)
    assert [word(p, off) for off in (24, 32, 40)] == [3, 5, 7]
    ctypes.c_ssize_t.from_address(id(p) + 32).value = 11  # native importers write fields directly
    assert p.char_col == 11
    assert sys.getsizeof(p) >= 48


def test_writable_tolbray_layout():
    b = T.CWritableTolbray()
    base = id(b)
    assert word(b, 24, ctypes.c_void_p) == base + 32  # inline storage in use
    assert word(b, 4128, ctypes.c_size_t) == 4096 and word(b, 4136, ctypes.c_size_t) == 0
    b.WriteBytes(b"hello")
    assert ctypes.string_at(base + 32, 5) == b"hello" and word(b, 4136, ctypes.c_size_t) == 5
    b.WriteBytes(b"x" * 5000)
    assert word(b, 24, ctypes.c_void_p) != base + 32 and word(b, 4128, ctypes.c_size_t) == 9101
    assert ctypes.string_at(word(b, 24, ctypes.c_void_p), 5) == b"hello"


def test_reader_layout():
    r = T.CEncodedTolbrayReader()
    data = bytes([0x81, 0x82, 0x61, 0x62, 0x85])
    r.InitWithBytes(data)
    assert ctypes.cast(word(r, 24, ctypes.c_void_p), ctypes.py_object).value is data
    start = word(r, 32, ctypes.c_void_p)
    assert ctypes.string_at(start, 5) == data
    assert word(r, 40, ctypes.c_void_p) == start + 5 and word(r, 48, ctypes.c_void_p) == start + 4
    scratch = ctypes.cast(word(r, 56, ctypes.c_void_p), ctypes.py_object).value
    tokens = ctypes.cast(word(r, 64, ctypes.c_void_p), ctypes.py_object).value
    assert type(scratch) is T.CWritableTolbray and tokens == [b"ab"]
    assert r.ReadInt() == 5


def test_type_names_and_modules():
    assert L._CTextPosInfo.__module__ == "tamsel.lexaro"
    assert repr(T.CWritableTolbray).endswith("'tamsel.tolbray.CWritableTolbray'>")
    assert T.CEncodedTolbrayReader.__qualname__ == "CEncodedTolbrayReader"
    assert T.CWritableTolbray.__doc__.startswith("A simple class to write")


@pytest.mark.parametrize("module, names", [
    (L, ["traceback", "sys", "TextPosInfo", "_CTextPosInfo", "IntegerForStr", "IntegerForUtf8Ptr",
         "__test__", "Utf8Concat5", "_NonInlineUcs4CharAtUtf8Pos"]),
    (T, ["CWritableTolbray", "CEncodedTolbrayReader", "ObtainWritableTolbray",
         "ReleaseWritableTolbray", "__test__"]),
], ids=["lexaro", "tolbray"])
def test_module_attributes(module, names):
    for name in names:
        assert hasattr(module, name), name
    assert module.__test__ == {}
    assert module.__doc__


def test_python_methods_in_class_dicts():
    assert [n for n in T.CWritableTolbray.__dict__ if n[0].isupper()] == [
        "WriteSingleByte", "WriteBytes", "WriteStr", "WriteObject", "WriteCharPtrAndLen",
        "ToBytes", "Reset"]
    assert [n for n in T.CEncodedTolbrayReader.__dict__ if n[0].isupper()] == [
        "InitWithBytes", "ReadInt", "ReadTokens", "ReadStrDictInto", "ReadTokenizedBytes",
        "ReadBytes"]
    assert T.CWritableTolbray.WriteBytes.__qualname__ == "CWritableTolbray.WriteBytes"
    assert L._CTextPosInfo.Advance.__qualname__ == "_CTextPosInfo.Advance"


def test_methods_check_their_object():
    with pytest.raises(TypeError, match="requires a 'tamsel.tolbray.CWritableTolbray' object"):
        T.CWritableTolbray.ToBytes(5)
    with pytest.raises(TypeError, match="requires a 'tamsel.lexaro._CTextPosInfo' object"):
        L._CTextPosInfo.Advance(T.CEncodedTolbrayReader(), "x")
    with pytest.raises(TypeError, match="requires a 'tamsel.tolbray.CEncodedTolbrayReader'"):
        T.CEncodedTolbrayReader.ReadInt(T.CWritableTolbray())
