#!/usr/bin/env python3
"""Slow clients against velmora-serve.

Opens COUNT connections that each send the first part of a request and then
stall, checks that other clients are still served meanwhile and that the
server holds no more of them than its cap (the longest-waiting is closed to
make room for a newcomer), and reports the server's resident memory and open
descriptors before, during and after.

Usage: bench/run server.slow-clients [--serve PATH] [--counts 200,1000] [--half-bytes N]
"""
import argparse
import os
import pathlib
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parents[2]
# The server's own cap on the connections it holds while their requests arrive.
HELD_CAP = 32


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def fetch(port, target, timeout=2.0):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", default=str(TOP / "build/default/tools/serve/velmora-serve"))
    parser.add_argument("--counts", default="200,1000")
    parser.add_argument("--half-bytes", type=int, default=0,
                        help="pad each stalled request to this many bytes (default: about 60)")
    parser.add_argument("--probes", type=int, default=100, help="normal requests while the clients stall")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, max(counts) + 256)), hard))

    run = pathlib.Path(tempfile.mkdtemp(prefix="velmora-slow-"))
    server = None
    try:
        shutil.copytree(TOP / "Velmora/Web", run / "web")
        port_file = run / "port"
        server = subprocess.Popen([args.serve, "--port-file", str(port_file), str(run / "web")],
                                  stdout=subprocess.DEVNULL)
        if not wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 5):
            sys.exit("slow_clients: velmora-serve did not start")
        port = int(port_file.read_text())
        pid = server.pid

        half = f"GET /companion/index.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Half: ".encode()
        if args.half_bytes > len(half):
            half += b"a" * (args.half_bytes - len(half))
        fetch(port, "/companion/index.html")
        base_rss, base_fds = rss_kib(pid), fd_count(pid)
        print(f"velmora-serve pid {pid}, port {port}; stalled requests of {len(half)} bytes")
        print(f"{'stalled':>8} {'waiting':>8} {'probes ok':>10} {'probe max ms':>13} {'rss KiB':>9} {'fds':>6}"
              f" {'rss after':>10} {'fds after':>10}")
        print(f"{0:>8} {'-':>8} {'-':>10} {'-':>13} {base_rss:>9} {base_fds:>6}")
        failed = False
        for count in counts:
            stalled = []
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(half)
                stalled.append(s)
            held = min(count, HELD_CAP)
            wait_until(lambda: fd_count(pid) >= base_fds + held, 10)
            ok, slowest = 0, 0.0
            for _ in range(args.probes):
                try:
                    status, took = fetch(port, "/companion/main.js")
                    ok += status == "HTTP/1.1 200 OK"
                    slowest = max(slowest, took)
                except OSError:
                    pass
            during_rss, during_fds = rss_kib(pid), fd_count(pid)
            # Stalled clients beyond the cap were closed; those held are still waiting.
            alive = 0
            for s in stalled:
                s.setblocking(False)
                try:
                    s.recv(1, socket.MSG_PEEK)
                except BlockingIOError:
                    alive += 1
                except OSError:
                    pass
            for s in stalled:
                s.close()
            wait_until(lambda: fd_count(pid) <= base_fds, 10)
            print(f"{count:>8} {alive:>8} {ok:>6}/{args.probes:<3} {slowest * 1000:>13.1f} {during_rss:>9} {during_fds:>6}"
                  f" {rss_kib(pid):>10} {fd_count(pid):>10}")
            failed |= ok != args.probes or alive > held or during_fds > base_fds + held + 2
        return 1 if failed else 0
    finally:
        if server is not None:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
