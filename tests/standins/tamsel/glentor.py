"""Test stand-in of the source-analysis module tamsel.glentor: symbol information (kinds, scopes, names).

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

# Kind prefixes are b":" + kind byte; the kind variables are those bytes (C char).
_KINDS = [
    ("Set", "s"), ("Get", "g"), ("SetTypeHint", "H"), ("Nonlocal", "n"), ("Global", "G"),
    ("WithinExpr", "w"), ("Import", "i"), ("FromImport", "f"), ("ImportAsName", "a"),
    ("Decorator", "d"), ("SpecificScope", "S"), ("SpecificUrl", "U"), ("BuiltinModule", "B"),
    ("TypingModule", "T"), ("BuiltinClass", "C"), ("TypedLiteral", "L"), ("Arg", "A"),
    ("TypeHint", "h"), ("ExpressionEquiv", "e"), ("Method", "m"), ("UnboundMethod", "u"),
    ("Function", "F"), ("Class", "c"), ("Self", "z"), ("Instance", "I"), ("Module", "M"),
    ("InferredTypeHint", "y"), ("Conditional", "?"), ("Called", "("), ("TypeParameter", "p"),
    ("GenericTypeAlias", "x"), ("DefLineScope", "D"), ("LogicalIndex", "#"),
    ("DiscardCallResultStatement", "_"), ("SetTrailers", "r"),
]
for _name, _kind in _KINDS:
    _var("k%sPrefix" % _name, "PyObject *", b":" + _kind.encode())
    _var("k%sKind" % _name, "char", _kind.encode())
_var("kPlainEquivSpec", "PyObject *", b":=")
_var("kPlainEquivKind", "char", b"=")

_var("kClassInstanceSuffix", "PyObject *", b"()")
_var("kSpecificScopePrefixStr", "PyObject *", ":S")
_var("kSpecificUrlPrefixStr", "PyObject *", ":U")
_var("kIterationSubscript", "PyObject *", "[*]")
_var("kTypingModuleSymbol", "PyObject *", b"typing")
_var("kTypingModuleSymbolDot", "PyObject *", b"typing.")
_var("kTypingModuleSymbolDotAny", "PyObject *", b"typing.Any")
_var("kTypingModuleSymbolStr", "PyObject *", "typing")
_var("kTypingModuleSymbolDotAnyStr", "PyObject *", "typing.Any")
_var("kTypingModuleSymbolDotStr", "PyObject *", "typing.")
_var("kSelfTypeVarName", "PyObject *", "Self")
_var("kUnknownLogicalIndex", "Py_ssize_t", -1)
_var("kPrefixLen", "Py_ssize_t", 2)
_var("kScopeIndexSep", "PyObject *", "#")
_var("kModuleScopeName", "PyObject *", "")
_var("kWildcardScope", "PyObject *", "*")
_var("kDefLineScopeName", "PyObject *", "<line>")
_var("_kDotLineScopeName", "PyObject *", ".<line>")
_var("scopenameops", "struct __pyx_obj_6tamsel_7glentor__CScopeNameOps *", _CScopeNameOps())
_var("builtintypenames", "struct __pyx_obj_6tamsel_7glentor__CBuiltinTypeNames *",
     _CBuiltinTypeNames())
_var("exprops", "struct __pyx_obj_6tamsel_7glentor__CExprOps *", _CExprOps())
_var("packedops", "struct __pyx_obj_6tamsel_7glentor__CPackedOps *", _CPackedOps())

for _name in ("ParentScopeName", "ParentAndLeafScopeNames", "RemoveAllScopeNameSubscripts",
              "FullyScopedNameWithScope", "IsSemiPrivateName",
              "_NonInlineNextNonNestedUtf8PtrIndex"):
    _func(_name)
