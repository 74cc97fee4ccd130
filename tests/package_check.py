#!/usr/bin/env python3
"""The Debian package and the hand installation, from a built tree.

    package_check.py BUILD_DIR VERSION WITH_RULES

Builds the package target of BUILD_DIR (the programs are already built, so this
is the install step and cpack), unpacks talmerd_VERSION_amd64.deb with dpkg-deb
and checks what an operator relies on: the programs and their manual pages, the
conffile, a unit whose ExecStart names files of the package, the maintainer
scripts and the library dependencies. WITH_RULES is 1 when talmer-rules is
built, and then it and its page must be in the package too. A DESTDIR install
of the same tree checks the hand installation.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, VERSION, WITH_RULES = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ["talmerd"] + (["talmer-rules"] if WITH_RULES else [])
# Manual pages: the section folder under the manual directory, and the page.
MAN_PAGES = [("man8", "talmerd.8")] + ([("man1", "talmer-rules.1")] if WITH_RULES else [])
UNIT = "usr/lib/systemd/system/talmerd.service"
CONF = "etc/talmerd/talmerd.conf"
# Libraries the programs link: the start of their Debian package names.
LIBRARIES = ["libhiredis", "libcurl", "libssl", "libspdlog", "libfmt", "libsimdjson", "libstdc++", "libc6"]


def run(*cmd, timeout=60, env=None):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)} exited with {done.returncode}:\n"
                             f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done.stdout


def unit_settings(path):
    """The unit's Key=value lines, comments left out."""
    settings = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith(("#", ";")):
                settings[key] = value
    return settings


def assert_program(test, path):
    test.assertTrue(os.path.isfile(path), f"{path} is missing")
    test.assertTrue(os.stat(path).st_mode & 0o111, f"{path} is not executable")
    with open(path, "rb") as f:
        test.assertEqual(f.read(4), b"\x7fELF", f"{path} is not a program")


def assert_man_pages(test, mandir):
    """Every page of MAN_PAGES in `mandir`, as docs/man holds it."""
    for section, page in MAN_PAGES:
        path = os.path.join(mandir, section, page)
        test.assertTrue(os.path.isfile(path), f"{path} is missing")
        with open(os.path.join(SOURCE_DIR, "docs", "man", page)) as source, open(path) as f:
            test.assertEqual(f.read(), source.read(), f"{path} is not docs/man/{page}")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = os.path.join(BUILD_DIR, f"talmerd_{VERSION}_amd64.deb")
        if os.path.exists(cls.deb):
            os.remove(cls.deb)
        run("cmake", "--build", BUILD_DIR, "--target", "package", timeout=240)
        cls.tmp = tempfile.TemporaryDirectory(prefix="talmerd-package-")
        cls.root = os.path.join(cls.tmp.name, "root")
        cls.control = os.path.join(cls.tmp.name, "control")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.info = run("dpkg-deb", "-I", cls.deb)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def conffiles(self):
        conffiles = os.path.join(self.control, "conffiles")
        self.assertTrue(os.path.isfile(conffiles), "the package lists no conffiles")
        with open(conffiles) as f:
            return f.read().split()

    def test_programs_in_usr_bin_and_no_test_tools(self):
        for program in PROGRAMS:
            assert_program(self, self.path(f"usr/bin/{program}"))
        shipped = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files]
        self.assertFalse([f for f in shipped if f.endswith("talmer-listen")])

    def test_manual_pages_where_man_finds_them(self):
        assert_man_pages(self, self.path("usr/share/man"))

    def test_example_configuration_is_a_conffile(self):
        with open(os.path.join(SOURCE_DIR, "etc/talmerd.conf")) as f:
            example = f.read()
        with open(self.path(CONF)) as f:
            self.assertEqual(f.read(), example)
        self.assertIn("/" + CONF, self.conffiles())

    def test_unit_runs_the_packaged_daemon_on_the_conffile(self):
        settings = unit_settings(self.path(UNIT))
        argv = shlex.split(settings["ExecStart"])
        self.assertEqual(argv[0], "/usr/bin/talmerd")
        assert_program(self, self.path(argv[0]))
        self.assertEqual(argv[1:], ["--config", "/" + CONF])
        self.assertIn(argv[2], self.conffiles())
        with open(self.path(UNIT)) as f:
            self.assertNotIn("@", f.read(), "a placeholder of the template is left")

    def test_maintainer_scripts_create_the_unit_user(self):
        user = unit_settings(self.path(UNIT))["User"]
        for script in ["postinst", "prerm", "postrm"]:
            path = os.path.join(self.control, script)
            self.assertTrue(os.stat(path).st_mode & 0o111, f"{script} is not executable")
            run("sh", "-n", path)
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        self.assertRegex(postinst, rf"(adduser|useradd) --system .*\b{user}\n")
        self.assertRegex(postinst, r"\nset -e\n")

    def run_with_stubs(self, script, args, overridden):
        """Runs the packaged maintainer script with every system command it
        calls replaced by a stub that logs its arguments; dpkg-statoverride
        --list finds an override when `overridden`. Returns the logged calls."""
        with tempfile.TemporaryDirectory(prefix="talmerd-stubs-") as stubs:
            calls = os.path.join(stubs, "calls")
            for name in ["getent", "addgroup", "adduser", "systemctl", "dpkg-statoverride"]:
                code = 0
                if name == "dpkg-statoverride":
                    code = f'$([ "$1" = --list ] && echo {0 if overridden else 1} || echo 0)'
                with open(os.path.join(stubs, name), "w") as f:
                    f.write(f'#!/bin/sh\necho "{name} $*" >> {calls}\nexit {code}\n')
                os.chmod(os.path.join(stubs, name), 0o755)
            env = dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin")
            run("sh", os.path.join(self.control, script), *args, env=env)
            if not os.path.exists(calls):
                return []
            with open(calls) as f:
                return f.read().splitlines()

    def test_configuration_readable_by_the_group_only(self):
        conf = "/" + CONF
        add = f"dpkg-statoverride --update --add root talmerd 0640 {conf}"
        self.assertIn(add, self.run_with_stubs("postinst", ["configure"], overridden=False))
        calls = self.run_with_stubs("postinst", ["configure"], overridden=True)
        self.assertNotIn(add, calls, "an existing override is the operator's")
        self.assertIn(f"dpkg-statoverride --remove {conf}",
                      self.run_with_stubs("postrm", ["purge"], overridden=True))
        self.assertFalse([c for c in self.run_with_stubs("postrm", ["remove"], overridden=True)
                          if c.startswith("dpkg-statoverride --remove")])

    def test_control_fields(self):
        fields = dict(re.findall(r"^ ([A-Z][\w-]*): (.*)$", self.info, re.M))
        self.assertEqual(fields.get("Package"), "talmerd")
        self.assertEqual(fields.get("Version"), VERSION)
        self.assertEqual(fields.get("Architecture"), "amd64")
        depends = [d.strip() for d in fields.get("Depends", "").split(",")]
        for library in LIBRARIES:
            self.assertTrue([d for d in depends if d.startswith(library)],
                            f"no dependency on {library}: {depends}")
        self.assertIn("adduser", depends)


class HandInstallTest(unittest.TestCase):
    """cmake --install: the configured prefix, and an edited configuration kept."""

    def test_install_twice_into_destdir(self):
        cache = run("cmake", "-LA", "-N", BUILD_DIR)
        prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)
        # GNUInstallDirs leaves the entry empty for its default, share/man.
        mandir = re.search(r"^CMAKE_INSTALL_MANDIR:PATH=(.*)$", cache, re.M).group(1) or "share/man"
        with tempfile.TemporaryDirectory(prefix="talmerd-install-") as destdir:
            env = dict(os.environ, DESTDIR=destdir)
            run("cmake", "--install", BUILD_DIR, env=env)
            root = destdir + prefix
            for program in PROGRAMS:
                assert_program(self, f"{root}/bin/{program}")
            assert_man_pages(self, destdir + mandir if os.path.isabs(mandir) else f"{root}/{mandir}")
            argv = shlex.split(unit_settings(f"{root}/lib/systemd/system/talmerd.service")["ExecStart"])
            self.assertEqual(argv[0], f"{prefix}/bin/talmerd")
            conf = destdir + argv[2]
            self.assertTrue(os.path.isfile(conf), f"{argv[2]} is not installed")

            with open(conf, "w") as f:
                f.write("{}\n")
            run("cmake", "--install", BUILD_DIR, env=env)
            with open(conf) as f:
                self.assertEqual(f.read(), "{}\n", "a reinstall overwrote the configuration")
            installed = [os.path.relpath(os.path.join(d, f), destdir)
                         for d, _, files in os.walk(destdir) for f in files]
            self.assertFalse([f for f in installed if "talmer-listen" in f])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
