"""Launch-to-AT-SPI times of the stand-in Music; run through `bench/run music.atspi-startup`."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "music"))
import standin  # noqa: E402


def one_run():
    start = time.monotonic()
    process = subprocess.Popen([standin.BIN, "--paused"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        app = standin.wait_until(lambda: standin.find_app(process.pid), 20, interval=0.005)
        appeared = time.monotonic() - start
        standin.wait_until(lambda: standin.windows(app) and standin.find_track_display(standin.windows(app)[0]),
                           20, interval=0.005)
        readable = time.monotonic() - start
    finally:
        process.terminate()
        process.wait()
        standin.wait_until(lambda: standin.bus_name_owner_pid() is None, 5)
    return appeared, readable


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    one_run()  # warm the file cache and the accessibility registry
    results = [one_run() for _ in range(runs)]
    for label, values in (("application appears", [r[0] for r in results]),
                          ("track display readable", [r[1] for r in results])):
        ms = [v * 1000 for v in values]
        print(f"{label:24s} median {statistics.median(ms):6.0f} ms   min {min(ms):6.0f} ms   "
              f"max {max(ms):6.0f} ms   ({runs} runs)")


if __name__ == "__main__":
    main()
