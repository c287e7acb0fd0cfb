"""Drives velmora-desktop-probe ($VELMORA_DESKTOP_PROBE) from the tests."""
import json
import os
import signal
import subprocess
import threading
import time

from waits import scaled, settle, wait_until  # noqa: F401 (for the tests)

PROBE = os.environ.get("VELMORA_DESKTOP_PROBE", "")


def xdotool(*args):
    return subprocess.run(["xdotool", *[str(a) for a in args]], check=True, capture_output=True,
                          text=True).stdout.strip()


def xprop(window, *names):
    return subprocess.run(["xprop", "-id", str(window), *names], check=True, capture_output=True,
                          text=True).stdout


def root_geometry(window):
    """The window's position and size in root coordinates, as the server has it."""
    out = subprocess.run(["xwininfo", "-id", str(window)], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"])


class Probe:
    """One probe process; its messages are collected as they come."""

    def __init__(self, *args, app_id="org.velmora.DesktopProbe"):
        self.proc = subprocess.Popen([PROBE, "--id", app_id, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.messages = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.messages.append(message)
                self.cond.notify_all()

    def wait(self, predicate, timeout=10.0, what="a message", start=0):
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while True:
                for i in range(start, len(self.messages)):
                    if predicate(self.messages[i]):
                        return self.messages[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; got {self.messages[-8:]}")
                self.cond.wait(left)

    def event(self, name, timeout=10.0, start=0, **fields):
        return self.wait(lambda m: m.get("event") == name and all(m.get(k) == v for k, v in fields.items()),
                         timeout, what=f"event {name} {fields}", start=start)

    def events(self, name, start=0):
        with self.cond:
            return [m for m in self.messages[start:] if m.get("event") == name]

    def mark(self):
        with self.cond:
            return len(self.messages)

    def send(self, op, timeout=10.0, **fields):
        start = self.mark()
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        return self.wait(lambda m: m.get("op") == op, timeout, what=f"reply to {op}", start=start)

    def state(self):
        return self.send("state")["state"]

    def ready(self):
        return self.event("didFinishLaunching")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def __enter__(self):
        self.ready()
        return self

    def __exit__(self, *exc):
        self.close()
