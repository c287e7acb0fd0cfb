"""Every program and script, run as a user types it: --help on standard
output, --version as "PROGRAM VERSION", and a command line that cannot be
used refused with one line saying why, then "Try 'PROGRAM --help' for more
information.", on standard error with exit status 2 and nothing else done.

Run without a display or a session: what a usage error prints comes before
any of them is needed, and a program that went on to open one would fail
with a different first line."""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
PROGRAMS = {}  # name -> the built executable
SCRIPTS = ["scripts/run", "scripts/package", "scripts/test", "scripts/bootstrap",
           "scripts/desktop-session", "bench/run"]


def run(program, arguments, cwd=None):
    """(exit status, standard output, standard error) of `program`, a built
    program's name or a script's path in the source tree."""
    path = PROGRAMS.get(program) or os.path.join(ARGS.root, program)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    # A second program's name in the environment must not change the answer.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/velmora-test-bus"
    done = subprocess.run([path] + arguments, capture_output=True, text=True, timeout=30, env=env,
                          stdin=subprocess.DEVNULL, cwd=cwd or ARGS.scratch)
    return done.returncode, done.stdout, done.stderr


def first_line(text):
    return text.splitlines()[0] if text else ""


def usage_errors():
    """(program, arguments, the first line of standard error); all exit 2."""
    file = os.path.join(ARGS.scratch, "a-file")
    missing = os.path.join(ARGS.scratch, "missing")
    cases = [
        ("velmora", ["--frobnicate"], "velmora: unknown option '--frobnicate'"),
        ("velmora", ["stray"], "velmora: unexpected argument 'stray'"),
        ("velmora", ["--self-test=1"], "velmora: unknown option '--self-test=1'"),
        ("velmora", ["--development", "--web-root"], "velmora: --web-root needs a folder"),
        ("velmora", ["--development", "--web-root="], "velmora: --web-root needs a folder"),
        ("velmora", ["--web-root"], "velmora: --web-root needs a folder"),
        ("velmora-analyze", [], "velmora-analyze: no FILE given"),
        ("velmora-analyze", ["--frobnicate"], "velmora-analyze: unknown option '--frobnicate'"),
        ("velmora-analyze", ["--block"], "velmora-analyze: --block needs a number of frames"),
        ("velmora-analyze", ["--block", "0", file],
         "velmora-analyze: --block needs a whole number of frames from 1 to 16777216, not \"0\""),
        ("velmora-analyze", ["--seconds", "2", file], "velmora-analyze: --seconds goes with --live"),
        ("velmora-analyze", [file, file], "velmora-analyze: only one FILE, please (also got \"%s\")" % file),
        ("velmora-serve", [], "velmora-serve: no folder given"),
        ("velmora-serve", ["--frobnicate", ARGS.scratch], "velmora-serve: unknown option '--frobnicate'"),
        ("velmora-serve", ["--port-file"], "velmora-serve: --port-file needs a file name"),
        ("velmora-serve", [ARGS.scratch, ARGS.scratch], "velmora-serve: expected exactly one folder"),
        ("velmora-serve", [file], "velmora-serve: not a folder: " + file),
        ("velmora-serve", [missing], "velmora-serve: no such folder: " + missing),
        ("velmora-settings", ["--frobnicate"], "velmora-settings: unknown option '--frobnicate'"),
        ("velmora-settings", ["stray"], "velmora-settings: unexpected argument 'stray'"),
        ("velmora-settings", ["--suite"], "velmora-settings: --suite needs a name"),
        ("velmora-music-control", [], "velmora-music-control: no command given"),
        ("velmora-music-control", ["rewind"], "velmora-music-control: unexpected argument 'rewind'"),
        ("velmora-music-control", ["--frobnicate", "status"], "velmora-music-control: unknown option '--frobnicate'"),
        ("velmora-music-control", ["status", "--source"], "velmora-music-control: --source needs a name"),
        ("velmora-music-control", ["players", "--source", "vlc"],
         "velmora-music-control: --source does not go with players"),
        ("velmora-music-control", ["status", "--artwork", file],
         "velmora-music-control: --artwork goes with nowplaying only"),
        ("velmora-music", ["--frobnicate"], "velmora-music: Unknown option --frobnicate"),
        ("velmora-music", ["--playing", "--paused"], "velmora-music: --playing and --paused exclude each other"),
        ("velmora-music", ["--position=-1"], "velmora-music: --position must not be negative"),
        ("velmora-music", ["--track", "7"], "velmora-music: --track must be between 1 and 6"),
        ("scripts/run", ["--screenshots"], "scripts/run: --screenshots needs a folder"),
        ("scripts/run", ["--screenshots="], "scripts/run: --screenshots needs a folder"),
        ("scripts/run", ["--build"], "scripts/run: --build needs a folder"),
        ("scripts/package", ["--output"], "scripts/package: --output needs a folder"),
        ("scripts/package", ["--build"], "scripts/package: --build needs a folder"),
        ("scripts/package", ["--build", missing], "scripts/package: no build tree at " + missing),
        ("scripts/package", ["--frobnicate"], "scripts/package: unknown option '--frobnicate'"),
        ("scripts/package", ["stray"], "scripts/package: unexpected argument 'stray'"),
        ("scripts/test", ["nonsense"], "scripts/test: unknown preset 'nonsense' (default, asan or tsan)"),
        ("scripts/bootstrap", ["--frobnicate"], "scripts/bootstrap: unknown option '--frobnicate'"),
        ("scripts/bootstrap", ["stray"], "scripts/bootstrap: unexpected argument 'stray'"),
        ("scripts/desktop-session", [], "scripts/desktop-session: no command given"),
        ("scripts/desktop-session", ["--frobnicate", "true"], "scripts/desktop-session: unknown option '--frobnicate'"),
        ("scripts/desktop-session", ["--screen"], "scripts/desktop-session: --screen needs WxHxD"),
        ("scripts/desktop-session", ["--timeout", "0", "true"],
         "scripts/desktop-session: --timeout needs a positive whole number of seconds"),
        ("scripts/desktop-session", ["--compositor", "weston", "true"],
         "scripts/desktop-session: --compositor takes mutter or sway, not 'weston'"),
        ("bench/run", [], "bench/run: no area given"),
        ("bench/run", ["--frobnicate"], "bench/run: unknown option '--frobnicate'"),
        ("bench/run", ["nonsense"], "bench/run: unknown area 'nonsense'"),
    ]
    if "velmora-wayland-pointer" in PROGRAMS:
        cases += [
            ("velmora-wayland-pointer", [], "velmora-wayland-pointer: needs WIDTH and HEIGHT"),
            ("velmora-wayland-pointer", ["0", "900"], "velmora-wayland-pointer: WIDTH is not a positive number: 0"),
            # Refused whole before the compositor is looked for.
            ("velmora-wayland-pointer", ["1440", "900", "press", "jump"],
             "velmora-wayland-pointer: cannot take the step jump"),
        ]
    return cases


class CommandLines(unittest.TestCase):
    def test_a_command_line_that_cannot_be_used_says_why_in_one_line(self):
        for program, arguments, expected in usage_errors():
            with self.subTest(program=program, arguments=arguments):
                status, out, err = run(program, arguments)
                self.assertEqual((status, first_line(err)), (2, expected), err)
                self.assertEqual(err.splitlines()[1:], ["Try '%s --help' for more information." % program])
                self.assertEqual(out, "")

    def test_help_goes_to_standard_output_and_does_nothing_else(self):
        for program in sorted(PROGRAMS) + SCRIPTS:
            for option in ("--help", "-h"):
                with self.subTest(program=program, option=option):
                    status, out, err = run(program, [option])
                    self.assertEqual((status, err), (0, ""))
                    lines = out.splitlines()
                    # GLib's own help puts the command on the line after "Usage:".
                    usage = lines[0] if lines[0] != "Usage:" else "Usage: " + lines[1].strip()
                    self.assertTrue(usage.startswith("Usage: %s" % program), usage)
                    self.assertIn("--help", out)
                    self.assertNotIn("com.apple.Music [", out)
                    self.assertFalse([line for line in lines if line.startswith("set -")], out)

    def test_version_names_the_program_and_a_build_trees_version(self):
        for program in sorted(PROGRAMS):
            with self.subTest(program=program):
                status, out, err = run(program, ["--version"])
                self.assertEqual((status, out, err), (0, "%s development\n" % program, ""))
                self.assertIn("--version", run(program, ["--help"])[1])

    def test_a_web_root_without_effect_says_so_and_the_run_goes_on(self):
        page = os.path.join(ARGS.scratch, "page")
        os.makedirs(os.path.join(page, "companion"), exist_ok=True)
        with open(os.path.join(page, "companion", "index.html"), "w") as f:
            f.write("<!doctype html>")
        empty = os.path.join(ARGS.scratch, "empty")
        os.makedirs(empty, exist_ok=True)
        cases = [
            (["--web-root", page], "velmora: --web-root is ignored without --development; the bundled page is served"),
            (["--development", "--web-root=" + empty],
             "velmora: %s holds no companion/index.html; the bundled page is served" % empty),
            (["--development", "--web-root", "page"], None),
            (["--development", "--web-root=page"], None),
        ]
        for arguments, notice in cases:
            with self.subTest(arguments=arguments):
                # Without a display the run then ends where it would open one.
                status, out, err = run("velmora", arguments)
                lines = err.splitlines()
                self.assertEqual(status, 1, err)
                if notice:
                    self.assertEqual(lines[0], notice)
                    lines = lines[1:]
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("velmora: cannot open a display"), err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("programs", nargs="+", help="NAME=PATH of each built program")
    ARGS, rest = parser.parse_known_args()
    for entry in ARGS.programs:
        name, _, path = entry.partition("=")
        PROGRAMS[name] = path
    with tempfile.TemporaryDirectory(prefix="velmora-command-line-") as scratch:
        ARGS.scratch = scratch
        with open(os.path.join(scratch, "a-file"), "w") as f:
            f.write("not a folder\n")
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
