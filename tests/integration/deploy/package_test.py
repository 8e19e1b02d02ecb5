#!/usr/bin/python3
"""The Debian package built by CPack: its files with their modes and owners, its control fields
(library dependencies from dpkg-shlibdeps), its conffile and maintainer scripts, the alert rules
and dashboard as in deploy/, the unit as packaged agreeing with the user and directories the
package creates, and the postinst and the postrm's purge run into a scratch root.

argv: BUILD_DIR WORK_DIR."""
import configparser
import glob
import os
import shutil
import subprocess
import sys
import unittest

BUILD = sys.argv.pop(1)
WORK = sys.argv.pop(1)
DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "deploy")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def read_unit(path):
    # Repeated keys (Environment=, SystemCallFilter=) are kept as lists.
    class Multi(dict):
        def __setitem__(self, key, value):
            if key in self and isinstance(value, list):
                self[key].extend(value)
            else:
                super().__setitem__(key, value)

    p = configparser.RawConfigParser(dict_type=Multi, strict=False, empty_lines_in_values=False,
                                     interpolation=None)
    p.optionxform = str
    p.read(path)
    return {s: {k: v.split("\n") for k, v in p[s].items()} for s in p.sections()}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        out = os.path.join(WORK, "out")
        os.makedirs(out)
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Description"):
            cls.fields[name] = run("dpkg-deb", "-f", cls.deb, name).strip()
        cls.info = run("dpkg-deb", "-I", cls.deb)
        # "-rwxr-xr-x root/root 12345 2026-01-01 00:00 ./usr/sbin/tallimer"
        cls.files = {}
        for line in run("dpkg-deb", "-c", cls.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            cls.files[path.removeprefix(".").rstrip("/") or "/"] = (mode, owner)
        cls.root = os.path.join(WORK, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.control = os.path.join(WORK, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.unit = read_unit(os.path.join(cls.root, "lib/systemd/system/tallimer.service"))

    def test_files_modes_and_owners(self):
        want = {
            "/usr/sbin/tallimer": "-rwxr-xr-x",
            "/usr/bin/tallimerctl": "-rwxr-xr-x",
            "/lib/systemd/system/tallimer.service": "-rw-r--r--",
            "/usr/lib/sysusers.d/tallimer.conf": "-rw-r--r--",
            "/usr/lib/tmpfiles.d/tallimer.conf": "-rw-r--r--",
            "/etc/default/tallimer": "-rw-r--r--",
            "/etc/tallimer": "drwx------",
            "/usr/share/doc/tallimer/README.md": "-rw-r--r--",
            "/usr/share/man/man8/tallimer.8.gz": "-rw-r--r--",
            "/usr/share/tallimer/prometheus/tallimer.rules.yml": "-rw-r--r--",
            "/usr/share/tallimer/grafana/tallimer-dashboard.json": "-rw-r--r--",
            "/usr/sbin": "drwxr-xr-x",
        }
        for path, mode in want.items():
            with self.subTest(path=path):
                self.assertIn(path, self.files)
                self.assertEqual(self.files[path], (mode, "root/root"))
        # Nothing from the build tree or the tests, no static libraries or headers.
        for path in self.files:
            self.assertFalse(path.endswith((".a", ".h", ".cc")), path)
            self.assertNotIn("test", os.path.basename(path), path)

    def test_monitoring_files_as_in_the_source(self):
        # Installed for an operator to copy into Prometheus and Grafana, not conffiles.
        for name in ("prometheus/tallimer.rules.yml", "grafana/tallimer-dashboard.json"):
            with self.subTest(file=name):
                with open(os.path.join(self.root, "usr/share/tallimer", name), "rb") as f:
                    got = f.read()
                with open(os.path.join(DEPLOY, name), "rb") as f:
                    self.assertEqual(got, f.read())

    def test_binaries_are_stripped_and_start(self):
        for path in ("usr/sbin/tallimer", "usr/bin/tallimerctl"):
            with self.subTest(path=path):
                self.assertNotIn(".debug_info", run("objdump", "-h", os.path.join(self.root, path)))
        # The packaged tool runs with the libraries the package depends on.
        r = subprocess.run([os.path.join(self.root, "usr/bin/tallimerctl"), "--help"],
                           capture_output=True, text=True)
        self.assertIn(r.returncode, (0, 2), r.stderr)
        self.assertIn("keygen", r.stdout + r.stderr)

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], "tallimer")
        self.assertEqual(self.fields["Architecture"], run("dpkg", "--print-architecture").strip())
        depends = [d.strip() for d in self.fields["Depends"].split(",")]
        names = " ".join(depends)
        # From the linked shared libraries, with versions; and the maintainer scripts' sysusers.
        for lib in ("librdkafka1", "libssl3", "libc6", "libstdc++6", "libmariadb3", "libodbc2",
                    "libtcmalloc-minimal4|libgoogle-perftools4"):
            with self.subTest(lib=lib):
                self.assertTrue(any(l in names for l in lib.split("|")), depends)
        self.assertTrue(any(d.startswith("librdkafka1 (>=") for d in depends), depends)
        self.assertIn("systemd | systemd-standalone-sysusers", depends)

    def test_conffile_and_maintainer_scripts(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/tallimer"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                run("sh", "-n", path)
        # The example environment file sets nothing until the operator fills it in.
        with open(os.path.join(self.root, "etc/default/tallimer")) as f:
            lines = [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, [])
        # No start on install: no enablement link and no start in the scripts.
        self.assertFalse([p for p in self.files if ".wants" in p])
        with open(os.path.join(self.control, "postinst")) as f:
            code = [l for l in f.read().splitlines() if not l.lstrip().startswith("#")]
        for word in ("enable", "systemctl start", "invoke-rc.d"):
            self.assertFalse([l for l in code if word in l], word)

    def test_unit_agrees_with_the_package(self):
        service = self.unit["Service"]
        self.assertEqual(service["ExecStart"], ["/usr/sbin/tallimer"])
        with open(os.path.join(self.root, "usr/lib/sysusers.d/tallimer.conf")) as f:
            users = [l.split()[1] for l in f if l.startswith("u ")]
        self.assertEqual(service["User"], users)
        with open(os.path.join(self.root, "usr/lib/tmpfiles.d/tallimer.conf")) as f:
            made = {l.split()[1]: l.split()[3] for l in f if l.startswith("d ")}
        self.assertIn(service["WorkingDirectory"][0], made)
        self.assertIn(service["WorkingDirectory"][0] + "/certs", made)
        for path in service["ReadWritePaths"][0].split():
            with self.subTest(writable=path):
                self.assertEqual(made.get(path), users[0])
        env = service["Environment"]
        self.assertIn("TALLIMER_DEADLETTER_DIR=" + service["ReadWritePaths"][0], env)
        self.assertEqual(service["EnvironmentFile"], ["/etc/default/tallimer"])
        # The digest password comes as a credential from the root-only directory.
        name, source = service["LoadCredential"][0].split(":", 1)
        self.assertEqual(os.path.dirname(source), "/etc/tallimer")
        self.assertIn(f"ZK_DIGEST_PASSWORD_FILE=%d/{name}", env)
        self.assertFalse([e for e in env if e.startswith("ZK_DIGEST_PASSWORD=")])
        self.assertGreater(int(service["TimeoutStopSec"][0]), 15)
        self.assertEqual(service["Restart"], ["on-failure"])
        self.assertEqual(service["CapabilityBoundingSet"], [""])

    @unittest.skipUnless(os.geteuid() == 0, "the scratch root's owners need root")
    def test_postinst_creates_user_and_directories_postrm_purges(self):
        env = dict(os.environ, DPKG_ROOT=self.root)
        for _ in range(2):  # a second configure (an upgrade) changes nothing and succeeds
            run(os.path.join(self.control, "postinst"), "configure", "", env=env)
        with open(os.path.join(self.root, "etc/passwd")) as f:
            entry = [l.strip().split(":") for l in f if l.startswith("tallimer:")]
        self.assertEqual(len(entry), 1)
        _, _, uid, gid, _, home, shell = entry[0]
        self.assertLess(int(uid), 1000)
        self.assertEqual(home, "/var/lib/tallimer")
        self.assertIn(shell, ("/usr/sbin/nologin", "/sbin/nologin"))
        want = {"var/lib/tallimer": (0o750, 0, int(gid)),
                "var/lib/tallimer/certs": (0o750, 0, int(gid)),
                "var/lib/tallimer/deadletter": (0o700, int(uid), int(gid))}
        for path, (mode, owner, group) in want.items():
            with self.subTest(path=path):
                st = os.stat(os.path.join(self.root, path))
                self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (mode, owner, group))
        # Purge keeps what an operator left (a dead-lettered message), drops what is empty.
        kept = os.path.join(self.root, "var/lib/tallimer/deadletter/message")
        open(kept, "w").close()
        run(os.path.join(self.control, "postrm"), "purge", env=env)
        self.assertTrue(os.path.exists(kept))
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/lib/tallimer/certs")))
        os.unlink(kept)
        run(os.path.join(self.control, "postrm"), "purge", env=env)
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/lib/tallimer")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
