"""Where the native module's progress and warning lines go.

kestrelLib writes its lines to standard output and standard error unless a sink is set
(``kestrelLib.set_output_sink``); the package sets one for the length of each native call: the logger
"kestrel" (progress at INFO, warnings at WARNING), a progress bar, or nothing when ``verbose=False``.
Lines emitted on a thread that does not hold the interpreter lock are queued by the module and delivered by
``kestrelLib.flush_output()`` (or at the interpreter's next pending-call check).
"""
from __future__ import annotations

import logging
import threading
from contextlib import contextmanager
from typing import Callable, Iterator, Optional

import kestrelLib

log = logging.getLogger("kestrel")

Handler = Callable[[str, str], None]  # (stream "stdout" | "stderr", line without its newline)


def to_logging(stream: str, line: str) -> None:
    line = line.strip()
    if line:
        log.log(logging.WARNING if stream == "stderr" else logging.INFO, line)


def _discard(stream: str, line: str) -> None:
    pass


_lock = threading.Lock()
_stack: list = []  # the sinks of the enclosing blocks, innermost last


@contextmanager
def native_output(handler: Optional[Handler]) -> Iterator[None]:
    """Sends the native lines to `handler` (None: discard them) while the block runs."""
    set_sink = getattr(kestrelLib, "set_output_sink", None)
    if set_sink is None:
        yield
        return
    with _lock:
        _stack.append(handler if handler is not None else _discard)
        set_sink(_stack[-1])
    try:
        yield
    finally:
        kestrelLib.flush_output()
        with _lock:
            _stack.pop()
            set_sink(_stack[-1] if _stack else None)


def quiet_native(verbose: bool):
    """verbose: the lines go to logging; otherwise nowhere."""
    return native_output(to_logging if verbose else None)


def run_native(fn: Callable, *args, poll: Optional[Callable[[], None]] = None):
    """Runs a native call that releases the interpreter lock on a helper thread, delivering its queued
    lines every 0.1 s meanwhile, so that a progress bar moves during a long call."""
    box: dict = {}

    def target() -> None:
        try:
            box["value"] = fn(*args)
        except BaseException as e:  # handed to the caller below
            box["error"] = e

    t = threading.Thread(target=target, name="kestrel-native", daemon=True)
    t.start()
    flush = getattr(kestrelLib, "flush_output", None)
    while t.is_alive():
        t.join(0.1)
        if flush is not None:
            flush()
        if poll is not None:
            poll()
    if "error" in box:
        raise box["error"]
    return box.get("value")
