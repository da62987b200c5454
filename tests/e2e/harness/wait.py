"""Polling with a deadline: how the tests synchronise with the service.
Timing itself is never asserted beyond coarse bounds."""

import time


def wait_until(condition, timeout, what, interval=0.05):
    """Calls `condition` until it returns a true value, which is returned;
    fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(interval)
