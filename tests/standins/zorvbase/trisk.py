"""Test stand-in for the IDE's logging module: what the monitoring module takes from it.

`Log` is only fetched by the monitoring module; `LogException` records each call with the
exception the calling thread was handling, so tests can inspect them in `calls`.
"""

import sys

calls = []


def Log(*args, **kwargs):
    pass


def LogException(*args):
    calls.append((args, sys.exc_info()))
