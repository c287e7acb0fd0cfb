#!/usr/bin/python3
"""The web process levels off while the companion page shows Music's
artwork: the real page, expanded (its fastest packet stream) and listening,
with the stand-in Music connected and its track changing every 10 s so that
new artwork keeps arriving.

Runs inside scripts/desktop-session --wm --music=--playing, with the
benchmark's run (bench/app/memory_growth.py) doing the driving and sampling.
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "app"))

import memory_growth  # noqa: E402

APP = os.environ["VELMORA_APP"]
SCALE = float(os.environ.get("VELMORA_WAIT_SCALE", "1"))

# A slower build (VELMORA_WAIT_SCALE) settles later; the window measured after
# it stays the same length.
SETTLE_SECONDS = 45 * SCALE
MEASURED_SECONDS = 105
# Packets that each reached the page as a script of their own, the artwork's
# data address inside every one, grew the process by 70 to 110 MB a minute
# expanded; a process that levels off swings around a flat line by the tens
# of megabytes its collector lets garbage reach.
LIMIT_MB = 25


class MemoryTest(unittest.TestCase):
    def test_the_web_process_levels_off_while_the_artwork_is_shown(self):
        seen = []

        def report(sample, status):
            seen.append((status.get("music") or {}).get("artworkDataLength") or 0)
            print("%5.0f s: web %6.1f MB, velmora %5.1f MB" % (sample["t"], sample["web"] / 1024,
                                                                sample["velmora"] / 1024),
                  file=sys.stderr, flush=True)

        samples = memory_growth.sampled_run(APP, None, False, (SETTLE_SECONDS + MEASURED_SECONDS) / 60, 5, 10,
                                            report)
        self.assertTrue(any(length > 0 for length in seen), "no artwork reached the packets")
        web = memory_growth.growth(samples, SETTLE_SECONDS, "web")
        self.assertIsNotNone(web)
        self.assertLess(web["fitted"], LIMIT_MB, web)


if __name__ == "__main__":
    unittest.main()
