"""The MPRIS player double (tests/presentation/mpris_player_double.py) as a
process that tests feed one JSON line at a time, and the covers they give it."""
import json
import os
import struct
import subprocess
import zlib

DOUBLE = os.environ.get("VELMORA_PLAYER_DOUBLE", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "..", "presentation", "mpris_player_double.py"))


def png(width, height, rgb):
    """A PNG of one opaque colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class PlayerDouble:
    def __init__(self, name, identity):
        self.name = name
        self.bus_name = "org.mpris.MediaPlayer2." + name
        self.process = subprocess.Popen(["/usr/bin/python3", DOUBLE, name, identity], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.wait_ready()

    def wait_ready(self):
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the player double said %r" % line)

    def publish(self, metadata):
        self.process.stdin.write(json.dumps(metadata) + "\n")
        self.process.stdin.flush()
        self.wait_ready()

    def close(self):
        if self.process.poll() is not None and self.process.stdin.closed:
            return
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
