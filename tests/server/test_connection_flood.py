#!/usr/bin/python3
"""Velmora under a flood of idle and half-sent connections to its page's port.

The application runs with a descriptor limit of 256 soft and 1024 hard, the
lowest a desktop gives, on a page of several assets that reports which of
them arrived. While more than a thousand connections sit on the port, the
page is reloaded twice (its web process killed, as a crash would); each load
must get every asset, the application must live, and the server must hold no
more connections than its cap and none past its deadline.

Runs inside scripts/desktop-session --wm.
"""
import json
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.environ["VELMORA_APP"]
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")

FLOOD = 1100       # beyond the hard limit the application is given
HELD_AT_MOST = 32  # the server's cap
DEADLINE = 5       # seconds a request may take to arrive
WHOLE_PAGE = {"modules": "first,second,third,fourth", "styled": True, "pictured": True}


def desktop_limits():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024))


def soft_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def web_processes(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = [int(child) for child in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
    return found


def still_open(connection):
    """True while the server has neither closed nor answered the connection."""
    try:
        connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


def answered(connection):
    try:
        return connection.recv(1, socket.MSG_DONTWAIT) != b""
    except OSError:
        return False


class ConnectionFloodTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4 * FLOOD + 256
        self.assertGreaterEqual(hard, wanted, "the test itself needs the descriptors of its flood")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        try:
            os.remove(os.path.join(SUPPORT, "status.json"))
        except OSError:
            pass
        self.output = tempfile.TemporaryFile(mode="w+")
        self.app = subprocess.Popen(
            [APP, "--diagnostics", "--development", "--web-root", os.path.join(HERE, "flood_page")],
            stdout=self.output, stderr=subprocess.STDOUT, text=True, preexec_fn=desktop_limits)
        self.flood = []

    def tearDown(self):
        for connection in self.flood:
            connection.close()
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        self.output.close()

    def status(self):
        try:
            with open(os.path.join(SUPPORT, "status.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def whole_load(self, other_than=None):
        """The report of a load other than `other_than` that got every asset."""
        def loaded():
            self.assertIsNone(self.app.poll(), "Velmora ended:\n" + self.app_output())
            status = self.status()
            visual = status and status.get("visual")
            if not visual or not visual.get("loadId") or visual["loadId"] == other_than:
                return None
            return visual
        visual = waits.wait_until(loaded, 60, what="a load of the page")
        self.assertEqual({key: visual.get(key) for key in WHOLE_PAGE}, WHOLE_PAGE)
        return visual["loadId"]

    def app_output(self):
        self.output.seek(0)
        return self.output.read()

    def open_flood(self, port):
        half = f"GET /companion/index.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
        for i in range(FLOOD):
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                connection.sendall(half)
            self.flood.append(connection)

    def reload(self, port, load_id):
        web = web_processes(self.app.pid)
        self.assertTrue(web, "no web process")
        self.open_flood(port)
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        # The new web process loads the page while the second half arrives.
        self.open_flood(port)
        return self.whole_load(other_than=load_id)

    def test_the_page_loads_and_reloads_through_a_flood(self):
        load_id = self.whole_load()
        self.assertEqual(soft_descriptor_limit(self.app.pid), 1024, "the soft limit was not raised")
        port = self.status()["port"]

        for _ in range(2):
            load_id = self.reload(port, load_id)
            self.assertLessEqual(sum(still_open(c) for c in self.flood), HELD_AT_MOST)

        # None is held past its deadline.
        waits.wait_until(lambda: not any(still_open(c) for c in self.flood), DEADLINE + 5,
                         what="the server to close every flooding connection")
        self.assertEqual(sum(answered(c) for c in self.flood), 0, "a half-sent request was answered")
        for connection in self.flood:
            connection.close()
        self.flood = []

        self.assertIsNone(self.app.poll(), "Velmora ended:\n" + self.app_output())
        self.assertLess(len(os.listdir(f"/proc/{self.app.pid}/fd")), 512)
        output = self.app_output()
        self.assertNotIn("Too many open files", output)
        self.assertNotIn("GLib-ERROR", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
