"""Waits of the integration tests, stretched for slow (sanitized) builds.

Every wait for something to happen (an application on the accessibility bus,
a window, a sound) is a deadline, not a pause: it returns as soon as the thing
is there. Sanitized builds run several times slower, so their test presets set
VELMORA_WAIT_SCALE (a positive number, 1 when unset) and every deadline here
and in scripts/desktop-session is multiplied by it. scripts/desktop-session
puts this folder on PYTHONPATH, so a test imports it as `waits`.
"""
import os
import time


def _scale():
    text = os.environ.get("VELMORA_WAIT_SCALE", "").strip()
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise ValueError(f"VELMORA_WAIT_SCALE must be a positive number, not {text!r}")
    return value


SCALE = _scale()


def scaled(seconds):
    """A deadline of `seconds` in a normal build, stretched for this one."""
    return seconds * SCALE


def settle(seconds):
    """Pauses for a pipeline to drain or an action to take effect (scaled)."""
    time.sleep(scaled(seconds))


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition", ignore=()):
    """Polls until predicate() returns something truthy, and returns it.

    `timeout` is given for a normal build and scaled; exceptions of the types
    in `ignore` count as "not yet" (a reply that did not come, an element that
    went away).
    """
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    while True:
        try:
            value = predicate()
        except ignore:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit:.1f} s waiting for {what}")
        time.sleep(interval)


def read_json(path):
    """A JSON file's content, or None while it is missing or half written."""
    import json
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
