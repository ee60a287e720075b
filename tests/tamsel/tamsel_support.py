"""Shared by the tamsel tests."""

import os

SANITIZE = os.environ.get("ZORV_SANITIZE") == "1"

# The fifteen inline text functions are offered by both modules.
INLINE_NAMES = [
    "OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr", "AdjustUtf8Pos",
    "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos", "IsAlnumAtUtf8Pos",
    "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos", "PtrFindByte", "BytesFindByte",
    "AdjustPosArg",
]
