"""A stand-in for Houdini's deferred-execution queue.

`executeDeferred` may be called from any thread and returns at once; the test's main
thread runs the queued calls with `drain()`, as Houdini's event loop would.
"""

import threading
import time

_queue = []
_cond = threading.Condition()
# Errors raised by queued calls, as Houdini would report them.
errors = []


def executeDeferred(code):
    with _cond:
        _queue.append(code)
        _cond.notify_all()


def pending():
    with _cond:
        return len(_queue)


def wait_for(count, timeout=5.0):
    """Waits until at least `count` calls are queued; returns whether they arrived."""
    deadline = time.monotonic() + timeout
    with _cond:
        while len(_queue) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            _cond.wait(remaining)
        return True


def drain():
    """Runs every queued call on the calling thread, in order; returns how many ran."""
    ran = 0
    while True:
        with _cond:
            if not _queue:
                return ran
            code = _queue.pop(0)
        try:
            code()
        except Exception as e:  # Houdini reports the error and goes on with the next call.
            errors.append(e)
        ran += 1


def reset():
    with _cond:
        del _queue[:]
    del errors[:]
