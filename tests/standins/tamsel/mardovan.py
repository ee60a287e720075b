"""Test stand-in of the source-analysis module tamsel.mardovan: the inference engine.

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

