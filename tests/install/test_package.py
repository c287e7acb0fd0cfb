#!/usr/bin/python3
"""Velmora as it is installed: `cmake --install` into a folder, the Debian
package made by scripts/package (its fields, its files, lintian), and the
package's files run where they were unpacked: to "ready" with the stand-in
Music (InstallTest, PackageTest), and through a whole self-test
(PackagedSelfTest).

Runs inside scripts/desktop-session --wm (with --music=--playing for the
first two), with VELMORA_BUILD (the build tree under test), VELMORA_SOURCE and
VELMORA_VERSION.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import waits

BUILD = os.environ["VELMORA_BUILD"]
SOURCE = os.environ["VELMORA_SOURCE"]
VERSION = os.environ["VELMORA_VERSION"]
CHECKS = 45

DESKTOP_ENTRY = """[Desktop Entry]
Type=Application
Name=Velmora
Comment=Audio-reactive companion for the music you play
Exec=velmora
Icon=velmora
Categories=AudioVideo;Audio;Player;
StartupNotify=false
"""
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
# What any installation holds, relative to its prefix.
EXPECTED = [
    "bin/velmora",
    "lib/velmora/libvelmora-web-extension.so",
    "share/man/man1/velmora.1.gz",
    "share/velmora/Info.json",
    "share/velmora/Web/companion/index.html",
    "share/velmora/Web/companion/main.js",
    "share/velmora/icons/velmora-waveform.svg",
    "share/applications/velmora.desktop",
    "share/icons/hicolor/scalable/apps/velmora.svg",
    "share/doc/velmora/copyright",
    "share/doc/velmora/changelog.gz",
] + ["share/icons/hicolor/%dx%d/apps/velmora.png" % (s, s) for s in ICON_SIZES]
STANDIN = ["bin/velmora-music", "share/applications/com.apple.Music.desktop"]


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def make_package(scratch):
    """Builds the package into `scratch` and unpacks it there: its path and the
    folder it was unpacked into."""
    out = run(os.path.join(SOURCE, "scripts/package"), "--build", BUILD, "--output", os.path.join(scratch, "out"))
    deb = out.strip().splitlines()[-1]
    root = os.path.join(scratch, "root")
    run("dpkg-deb", "-x", deb, root)
    return deb, root


def sanitizer_runtime(path):
    """The sanitizer runtime an ELF file links, or None."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    dynamic = run("readelf", "--dynamic", "--wide", path)
    found = re.search(r"\(NEEDED\)\s+Shared library: \[(lib[a-z]*san\.so[.0-9]*)\]", dynamic)
    return found.group(1) if found else None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="velmora-install-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def check_layout(self, prefix):
        present = files_under(prefix)
        for path in EXPECTED:
            self.assertIn(path, present)
        # Nothing but the executable in bin/, and no stand-in anywhere.
        self.assertEqual(sorted(p for p in present if p.startswith("bin/")), ["bin/velmora"])
        for path in STANDIN:
            self.assertNotIn(path, present)
        with open(os.path.join(prefix, "share/applications/velmora.desktop")) as f:
            self.assertEqual(f.read(), DESKTOP_ENTRY)
        with open(os.path.join(prefix, "share/velmora/Info.json")) as f:
            self.assertEqual(json.load(f), {"VelmoraReleaseVersion": VERSION})
        for size in ICON_SIZES:
            path = os.path.join(prefix, "share/icons/hicolor/%dx%d/apps/velmora.png" % (size, size))
            self.assertEqual(png_size(path), (size, size))
        # Not even a hint (one main category, so one place in the menu).
        self.assertEqual(run("desktop-file-validate", os.path.join(prefix, "share/applications/velmora.desktop")), "")
        self.assertEqual(run(os.path.join(prefix, "bin/velmora"), "--version"), "velmora %s\n" % VERSION)

    def test_cmake_install_puts_velmora_and_only_velmora_in_place(self):
        prefix = os.path.join(self.scratch, "prefix")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        self.check_layout(prefix)
        # The stand-in comes only when asked for.
        run("cmake", "--install", BUILD, "--prefix", prefix, "--component", "standin")
        present = files_under(prefix)
        for path in STANDIN:
            self.assertIn(path, present)
        with open(os.path.join(prefix, "share/applications/com.apple.Music.desktop")) as f:
            self.assertIn('Exec="%s/bin/velmora-music"' % prefix, f.read())


class UnpackedPackage(unittest.TestCase):
    """A package built for the test case's tests and unpacked beside it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velmora-package-")
        cls.deb, cls.root = make_package(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def start(self, option):
        """The unpacked velmora with `option`, on an emptied support folder."""
        support = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
        shutil.rmtree(support, ignore_errors=True)
        app = subprocess.Popen([os.path.join(self.root, "usr/bin/velmora"), option],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return support, app


class PackageTest(UnpackedPackage):

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_and_fields(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(self.deb), "velmora_%s_%s.deb" % (VERSION, arch))
        self.assertEqual(self.field("Package"), "velmora")
        self.assertEqual(self.field("Version"), VERSION)
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertIn("at-spi2-core", depends)
        self.assertIn("pulseaudio | pipewire-pulse", depends)
        self.assertIn("librsvg2-common", depends)
        # From the shared libraries: the toolkit, the web view, the sound server's client, the status item.
        names = {re.split(r"[ (]", d)[0] for d in depends}
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libayatana-appindicator3-1", "libc6"):
            self.assertIn(library, names, depends)
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 3, description)

    def test_holds_velmora_alone_and_stripped(self):
        InstallTest.check_layout(self, os.path.join(self.root, "usr"))
        self.assertEqual(sorted(os.listdir(self.root)), ["usr"])
        for path in ("usr/bin/velmora", "usr/lib/velmora/libvelmora-web-extension.so"):
            description = run("file", "-b", os.path.join(self.root, path))
            self.assertIn(", stripped", description, path)

    def test_no_build_tree_paths(self):
        # Neither tree's path may be written into anything installed. Code
        # built with a sanitizer names the source file of every instrumented
        # check and global, which stripping keeps: only such a file (a
        # sanitized build's) is left out, and says so.
        needles = {os.path.realpath(BUILD).encode(), os.path.realpath(SOURCE).encode()}
        for path in files_under(self.root):
            runtime = sanitizer_runtime(os.path.join(self.root, path))
            if runtime:
                print("not looked into for build paths, built with %s: %s" % (runtime, path), file=sys.stderr)
                continue
            with open(os.path.join(self.root, path), "rb") as f:
                data = f.read()
            for needle in needles:
                # Not assertNotIn, which would print the whole file.
                self.assertFalse(needle in data, "%s names %s" % (path, needle.decode()))

    def test_lintian_finds_no_error_or_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb],
                                capture_output=True, text=True)
        print(result.stdout, file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")
        # No maintainer script: the extension's private folder needs no ldconfig.
        scripts = subprocess.run(["dpkg-deb", "-I", self.deb], capture_output=True, text=True, check=True).stdout
        for script in ("postinst", "postrm", "preinst", "prerm"):
            self.assertNotIn(" %s" % script, scripts)

    def test_the_unpacked_copy_runs_where_it_lies(self):
        support, app = self.start("--diagnostics")
        health = os.path.join(support, "health.json")
        try:
            def report():
                try:
                    with open(health) as f:
                        return json.load(f)
                except (OSError, ValueError):
                    return None
            # The page reports ready only once it loaded from share/velmora and
            # reached the extension in lib/velmora.
            record = waits.wait_until(report, 60, what="the unpacked Velmora's page to be ready")
            self.assertEqual(record["version"], VERSION)
            self.assertIsNone(app.poll())
        finally:
            app.send_signal(signal.SIGTERM)
            try:
                status = app.wait(timeout=waits.scaled(10))
            except subprocess.TimeoutExpired:
                app.kill()
                status = app.wait()
            output = app.stdout.read()
            app.stdout.close()
        self.assertEqual(status, 0, output)
        self.assertFalse(os.path.exists(os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "autostart")))



class PackagedSelfTest(UnpackedPackage):
    """`velmora --self-test` from the unpacked files, in a session of its own
    without Music: the self-test drives the capsule, the panel and the
    settings on its own suite of settings and needs no music playing."""

    def test_every_check_passes_from_the_unpacked_files(self):
        support, app = self.start("--self-test")
        report_path = os.path.join(support, "native-validation.json")
        try:
            output, _ = app.communicate(timeout=waits.scaled(120))
        except subprocess.TimeoutExpired:
            app.kill()
            output, _ = app.communicate()
            self.fail("the unpacked Velmora's self-test did not end by itself:\n" + output)
        self.assertTrue(os.path.exists(report_path), "no report written:\n" + output)
        with open(report_path) as f:
            report = json.load(f)
        self.assertEqual(len(report["checks"]), CHECKS, output)
        failed = [c["name"] for c in report["checks"] if not c["passed"]]
        # Its last line tells a person at the terminal the outcome and where the report is.
        self.assertEqual(output.splitlines()[-1], "Self-test %s: %d of %d checks passed; report: %s"
                         % ("failed" if failed else "passed", CHECKS - len(failed), CHECKS, report_path), output)
        # The self-test's own waits are fixed, which a sanitized build cannot
        # keep (as in tests/app/test_self_test.py): there the page must still
        # load from share/velmora and be served, and the exit status must
        # tell the rest.
        if waits.SCALE > 1:
            print("failed in this sanitized build:", failed, file=sys.stderr)
            essential = ["Bundled companion page loaded", "Compact width is 220 points",
                         "In-process asset listener configured"]
            self.assertEqual([name for name in essential if name in failed], [], output)
            self.assertEqual(app.returncode == 0, not failed, output)
            return
        self.assertEqual(failed, [], output)
        self.assertEqual(app.returncode, 0, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
