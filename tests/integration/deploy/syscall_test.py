#!/usr/bin/python3
"""The built daemon under strace while its start-up retries (no configuration store) and its
liveness and diagnostic servers answer, the CPU and heap profilers and the thread dump
included: every system call it makes is one the unit's SystemCallFilter= allows, and every
socket it opens is of a family RestrictAddressFamilies= allows. Uses the fixed ports 8088 and
6060. Skipped (77) where strace cannot trace.

argv: BINARY UNIT WORK_DIR."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import daemon_ports  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1))
UNIT = sys.argv.pop(1)
WORK = sys.argv.pop(1)


def unit_values(key):
    with open(UNIT) as f:
        return [l.split("=", 1)[1].strip() for l in f if l.startswith(key + "=")]


def expand(names, seen=None):
    """Syscall names of a filter's entries, groups resolved through systemd-analyze."""
    out = set()
    for name in names:
        if not name.startswith("@"):
            out.add(name)
            continue
        text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                              check=True, capture_output=True, text=True).stdout
        entries = [l.strip() for l in text.splitlines()[1:]
                   if l.strip() and not l.strip().startswith("#")]
        out |= expand(entries)
    return out


def allowed_syscalls():
    # The first assignment is an allow list; later "~" assignments take names out of it.
    allowed, denied = set(), set()
    for value in unit_values("SystemCallFilter"):
        if value.startswith("~"):
            denied |= expand(value[1:].split())
        else:
            allowed |= expand(value.split())
    return allowed - denied


def get(path, port=6060, data=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()


class UnderFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
            sys.exit(77)
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.trace = os.path.join(WORK, "trace")
        log_path = os.path.join(WORK, "out.log")
        env = {k: v for k, v in os.environ.items()
               if k not in ("ZK_URI", "UUID", "KAFKA_URI", "DB_URI")}
        with open(log_path, "wb") as log:
            strace = subprocess.Popen(["strace", "-f", "-qq", "-o", cls.trace, BINARY], cwd=WORK,
                                      env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 30
            out = b""
            while time.monotonic() < deadline:
                with open(log_path, "rb") as f:
                    out = f.read()
                # Another process on the fixed ports would answer in its place.
                assert b"Unable to Start" not in out, out.decode("utf-8", "replace")
                if b"retrying in" in out:
                    break
                time.sleep(0.1)
            else:
                raise AssertionError("the daemon did not reach its key retries:\n" +
                                     out.decode("utf-8", "replace"))
            req = urllib.request.Request("http://127.0.0.1:8088/api/v1/tallimer/isalive",
                                         data=b"{}", method="POST")
            with urllib.request.urlopen(req, timeout=10) as r:
                assert r.status == 200
            for path in ("/debug/pprof/threads", "/debug/pprof/profile?seconds=1",
                         "/debug/pprof/heap?seconds=1", "/debug/pprof/cmdline"):
                status, body = get(path)
                assert status == 200 and body, path
            get("/debug/pprof/symbol", data=b"0x1")
        finally:
            # The daemon (strace's child) would go on retrying its key for minutes: end it
            # hard; strace ends with it.
            for pid in subprocess.run(["pgrep", "-P", str(strace.pid)], capture_output=True,
                                      text=True).stdout.split():
                os.kill(int(pid), signal.SIGKILL)
            strace.wait(30)
        with open(cls.trace) as f:
            cls.lines = f.read().splitlines()

    def test_every_system_call_is_allowed(self):
        used = set()
        for line in self.lines:
            m = re.match(r"\d+ +([a-z_0-9]+)\(", line)
            if m:
                used.add(m.group(1))
        self.assertIn("setitimer", used)  # the CPU profiler ran
        self.assertEqual(sorted(used - allowed_syscalls() - {"execve"}), [])

    def test_sockets_are_of_allowed_families(self):
        families = set(" ".join(unit_values("RestrictAddressFamilies")).split())
        opened = {m.group(1) for l in self.lines for m in [re.search(r" socket\((AF_\w+)", l)] if m}
        self.assertTrue(opened)
        self.assertLessEqual(opened, families)


if __name__ == "__main__":
    daemon_ports()
    unittest.main(verbosity=2)
