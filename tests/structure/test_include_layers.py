"""The include rules hold for the source tree, and the checker sees each kind
of break in a small tree made for it."""

import argparse
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_layers  # noqa: E402

ROOT = None


def make_tree(files):
    folder = tempfile.mkdtemp(prefix="velmora-layers-")
    for path, text in files.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)
    return folder


BASE = {
    "Velmora/platform/clock.h": "#pragma once\n",
    "Velmora/platform/linux/runtime/glib_runtime.h": '#include "Velmora/platform/clock.h"\n#include <glib.h>\n',
    "Velmora/platform/linux/desktop/gtk_view.h": '#include <gtk/gtk.h>\n',
    "Velmora/music/track.h": '#include "Velmora/platform/clock.h"\n',
    "Velmora/presentation/cover.h": '#include "Velmora/music/track.h"\n',
    "Velmora/app/main.cpp": '#include "Velmora/platform/linux/runtime/glib_runtime.h"\n#include <gtk/gtk.h>\n',
}


class IncludeLayers(unittest.TestCase):
    def test_the_source_tree_keeps_its_layers(self):
        self.assertEqual(include_layers.violations(ROOT), [])

    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(include_layers.violations(make_tree(BASE)), [])

    def test_each_break_is_named(self):
        cases = [
            ("a lower layer includes a higher one",
             {"Velmora/music/track.h": '#include "Velmora/presentation/cover.h"\n'}, "not a lower layer"),
            ("siblings of one layer",
             {"Velmora/audio/level.h": '#include "Velmora/music/track.h"\n'}, "not a lower layer"),
            ("the interfaces include an implementation",
             {"Velmora/platform/clock.h": '#include "Velmora/platform/linux/desktop/gtk_view.h"\n'},
             "not a lower layer"),
            ("a subsystem names the Linux side",
             {"Velmora/music/bus.h": '#include "Velmora/platform/linux/runtime/glib_runtime.h"\n'},
             "Linux implementation"),
            ("a subsystem names a toolkit header",
             {"Velmora/presentation/view.cpp": "#include <gtk/gtk.h>\n"}, "system library header <gtk/gtk.h>"),
            ("an include of a file that is gone",
             {"Velmora/music/old.h": '#include "Velmora/music/gone.h"\n'}, "does not exist"),
            ("a room without a layer", {"Velmora/extras/thing.h": "#pragma once\n"}, "has no rank"),
            ("services in a circle",
             {"Velmora/platform/linux/desktop/gtk_view.h": '#include "Velmora/platform/linux/web/view.h"\n',
              "Velmora/platform/linux/web/view.h": '#include "Velmora/platform/linux/desktop/gtk_view.h"\n'},
             "in a circle"),
            ("headers in a circle",
             {"Velmora/music/a.h": '#include "Velmora/music/b.h"\n', "Velmora/music/b.h": '#include "Velmora/music/a.h"\n'},
             "an include cycle"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                found = include_layers.violations(make_tree({**BASE, **changes}))
                self.assertTrue(any(expected in problem for problem in found), found)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args, rest = parser.parse_known_args()
    ROOT = args.root
    unittest.main(argv=[sys.argv[0]] + rest)
