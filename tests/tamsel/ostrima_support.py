"""Shared by the tamsel.ostrima tests: encoded symbol information built with the reference
encoder, the stand-ins' kinds, and a plain-Python model of the definition check."""

from refcodec import enc_int, enc_refs, enc_tokens

import tamsel.glentor as G

# Kinds by the names the check uses.
KIND = {
    "get": G.kGetKind, "set": G.kSetKind, "hint": G.kSetTypeHintKind,
    "tparam": G.kTypeParameterKind, "global": G.kGlobalKind, "nonlocal": G.kNonlocalKind,
    "import": G.kImportKind, "from": G.kFromImportKind, "as": G.kImportAsNameKind,
    "arg": G.kArgKind, "typehint": G.kTypeHintKind, "decorator": G.kDecoratorKind,
}
LOCATION_KINDS = {"get", "set", "hint", "tparam"}

# (include_used, local_only, pyi_only, include_names, include_type_params)
ALL_NAMES = (0, 0, 0, 1, 0)


def flags(include_used=0, local_only=0, pyi_only=0, include_names=0, include_type_params=0):
    return (include_used, local_only, pyi_only, include_names, include_type_params)


def encode_infos(records):
    """records: (kind name, location text or "" for the primary location[, type hint bytes]).
    Returns compound info bytes in the stand-in's format: an encoded string of one token-built
    record each."""
    tokens, refs = [], []
    for rec in records:
        kind, loc = rec[0], rec[1]
        hint = rec[2] if len(rec) > 2 else b""
        text = b":" + KIND[kind] + b"@" + loc.encode() + (b"|" + hint if hint else b"")
        tokens.append(text)
        refs.append(enc_refs([len(tokens) - 1]))
    return enc_tokens(tokens) + enc_int(len(records)) + b"".join(refs)


def is_pyi(loc):
    path = loc[0] if isinstance(loc, tuple) else loc
    return isinstance(path, str) and path.endswith(".pyi")


def model_is_defined(records, name, for_loc, for_scope, fl, builtin_loc):
    """The definition check in plain Python, over the same records: the location it answers
    ("primary", a stub location text, or None)."""
    include_used, local_only, pyi_only, include_names, include_type_params = fl
    if not records:
        return None
    selected = set()
    if include_names:
        selected |= {"set", "hint", "import", "from", "as", "arg"}
    if include_type_params:
        selected.add("tparam")
    if include_used:
        selected.add("get")
    if local_only:
        selected |= {"global", "nonlocal"}
    seen = dict.fromkeys(["set", "set_pyi", "hint", "hint_pyi", "nonlocal", "import", "as", "arg"],
                         False)
    pyi_loc = None
    for rec in records:
        kind, loc = rec[0], rec[1]
        if kind not in selected:
            continue
        result = None
        if kind in LOCATION_KINDS:
            where = loc or for_loc
            pyi = is_pyi(where)
            hint = kind == "hint"
            if pyi and loc:
                seen["hint_pyi" if hint else "set_pyi"] = True
                result = loc
            elif not pyi and pyi_only:
                result = None
            else:
                seen["hint" if hint else "set"] = True
                result = "primary" if not loc else loc
        elif kind in ("global", "nonlocal"):
            seen["nonlocal"] = True
        elif kind in ("import", "from"):
            seen["import"] = True
        elif kind == "as":
            seen["as"] = True
        elif kind == "arg":
            seen["arg"] = True
        if seen["set"] and not local_only:
            return "primary"
        if local_only and seen["nonlocal"]:
            return None
        if result is not None and pyi_loc is None and result != "primary":
            pyi_loc = result
    if seen["set"] or seen["hint"]:
        return "primary"
    if not seen["set_pyi"] and not seen["hint_pyi"]:
        return None
    if seen["import"]:
        return "primary" if seen["as"] else pyi_loc
    if seen["arg"]:
        return pyi_loc
    if not for_scope:
        if name.startswith("_") and not (name.startswith("__") and name.endswith("__")):
            return pyi_loc
        if for_loc == builtin_loc and name in ("function", "ellipsis"):
            return pyi_loc
    else:
        return "primary"
    return "primary"
