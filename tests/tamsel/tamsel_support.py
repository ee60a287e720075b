"""Shared by the tamsel tests."""

import ctypes
import os

SANITIZE = os.environ.get("ZORV_SANITIZE") == "1"

# The fifteen inline text functions are offered by both modules.
INLINE_NAMES = [
    "OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr", "AdjustUtf8Pos",
    "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos", "IsAlnumAtUtf8Pos",
    "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos", "PtrFindByte", "BytesFindByte",
    "AdjustPosArg",
]

# Capsules and instance records, read through ctypes.
capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def word(obj, offset, ctype=ctypes.c_ssize_t):
    """The field of `obj`'s instance record at `offset`."""
    return ctype.from_address(id(obj) + offset).value


def vtable_of(cls):
    """The address of the native method table that `cls` publishes."""
    capsule = cls.__dict__["__pyx_vtable__"]
    assert capsule_name(capsule) is None
    return capsule_pointer(capsule, None)
