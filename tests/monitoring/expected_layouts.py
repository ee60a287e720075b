"""Expected head of the interface record (words 1 to 28) on each interpreter of this machine.
Offsets in the order of xpy_support.OFFSET_WORDS:
  head:   ob_refcnt, ob_type
  tstate: next, interp, frame, c_tracefunc, c_traceobj, thread_id, tracing, use_tracing,
          cframe, what_event
  frame:  f_lineno, f_code, f_builtins, f_trace, f_iblock, f_locals, f_globals, f_back,
          f_stacktop, f_state
  then:   interp eval_frame, cframe current_frame
"""

_ = -1
NO_FRAME = [_] * 10


def layout(major, minor, pydebug, inline_ok, head, tstate, frame, eval_frame, current_frame):
    assert len(head) == 2 and len(tstate) == 10 and len(frame) == 10
    return {"major": major, "minor": minor, "pydebug_build": pydebug,
            "inline_refcount_ok": inline_ok,
            "offsets": head + tstate + frame + [eval_frame, current_frame]}


NORMAL_HEAD = [0, 8]
TSTATE_37 = [8, 16, 24, 64, 80, 176, 44, 48, _, _]
FRAME_37 = [108, 32, 40, 80, 112, 56, 48, 24, 72, _]
TSTATE_311 = [8, 16, _, 72, 88, 152, 44, _, 56, _]

EXPECTED = {
    "2.7": layout(2, 7, 0, 1, NORMAL_HEAD, [0, 8, 16, 48, 64, 144, 28, 32, _, _],
                  [124, 32, 40, 80, 128, 56, 48, 24, 72, _], _, _),
    "3.6": layout(3, 6, 0, 1, NORMAL_HEAD, [8, 16, 24, 56, 72, 152, 40, 44, _, _],
                  [124, 32, 40, 80, 128, 56, 48, 24, 72, _], 112, _),
    "3.7": layout(3, 7, 0, 1, NORMAL_HEAD, TSTATE_37, FRAME_37, 464, _),
    "3.8": layout(3, 8, 0, 1, NORMAL_HEAD, TSTATE_37, FRAME_37, 568, _),
    "3.9": layout(3, 9, 0, 1, NORMAL_HEAD, TSTATE_37, FRAME_37, _, _),
    # 3.10: the frame is still the thread state's own field; its `cframe` (which leads to
    # use_tracing, not to a frame) is not in the record.
    "3.10": layout(3, 10, 0, 1, NORMAL_HEAD, [8, 16, 24, 64, 80, 176, 44, _, _, _],
                   [100, 32, 40, 72, 104, 56, 48, 24, _, 108], _, _),
    "3.11": layout(3, 11, 0, 1, NORMAL_HEAD, TSTATE_311, NO_FRAME, _, 8),
    "3.12": layout(3, 12, 0, 0, NORMAL_HEAD, [8, 16, _, 72, 88, 136, 44, _, 56, 48],
                   NO_FRAME, _, 0),
    "3.13": layout(3, 13, 0, 0, NORMAL_HEAD, [8, 16, _, 88, 104, 152, 60, _, 72, 64],
                   NO_FRAME, _, _),
    "debian-3.11": layout(3, 11, 0, 1, NORMAL_HEAD, TSTATE_311, NO_FRAME, _, 8),
    # A debug build without trace-refs keeps the normal object head.
    "debian-3.11-dbg": layout(3, 11, 0, 1, NORMAL_HEAD, TSTATE_311, NO_FRAME, _, 8),
}
