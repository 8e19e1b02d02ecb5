#!/usr/bin/python3
"""The real tallimer binary: its arguments (--help, --version, anything else refused), the liveness
probe answering while start-up is still retrying, and a taken liveness port logged while the
service goes on. Uses the fixed ports 8088 and 6060."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import daemon_ports  # noqa: E402

BINARY = sys.argv.pop(1)


def request(method, path, port=8088):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=b"{}" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def raw_statuses(data, answers, port=8088):
    """Sends data in one write and returns the status of each of the first answers (bodies read
    by Content-Length), within 2 s in all."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(data)
        buf, statuses = b"", []
        while len(statuses) < answers:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                chunk = s.recv(4096)
                if not chunk:
                    break
                buf += chunk
                continue
            head = buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(buf) < end + 4 + length:
                buf += s.recv(4096)
                continue
            statuses.append(int(head.split(" ")[1]))
            buf = buf[end + 4 + length:]
        return statuses


class Daemon:
    """Starts tallimer in a scratch directory with no configuration store and no key."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = open(os.path.join(self.dir.name, "out.log"), "w+b")
        env = {k: v for k, v in os.environ.items()
               if k not in ("ZK_URI", "UUID", "KAFKA_URI", "DB_URI")}
        self.proc = subprocess.Popen([BINARY], cwd=self.dir.name, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return text in self.output()

    def kill(self):
        # With the key step failing it would retry for three minutes: end it hard.
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self.log.close()
        self.dir.cleanup()


class ArgumentsTest(unittest.TestCase):
    """--help and --version answer and exit 0; any other argument is refused with the usage line
    and status 2 before anything starts: nothing is logged (the daemon logs on standard output)
    and the process ends at once instead of waiting for its configuration store."""

    def run_with(self, *args):
        with tempfile.TemporaryDirectory() as d:
            # A configuration store that would be reached if the daemon started.
            env = {k: v for k, v in os.environ.items() if k not in ("UUID", "KAFKA_URI", "DB_URI")}
            env["ZK_URI"] = "127.0.0.1:1"
            r = subprocess.run([BINARY, *args], cwd=d, env=env, capture_output=True, timeout=10)
            return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_help_and_version(self):
        status, out, err = self.run_with("--version")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^tallimer \d+\.\d+\.\d+\S*\n$")
        status, out, err = self.run_with("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: tallimer [--help | --version]\n"), out)
        for name in ("ZK_URI", "UUID", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD_FILE",
                     "KAFKA_URI", "KAFKA_SECURE_MODE", "DB_URI", "TALLIMER_DEADLETTER_DIR",
                     "tallimer(8)"):
            self.assertIn(name, out)

    def test_other_arguments_are_refused(self):
        cases = [(["--bogus"], "--bogus"), (["-h"], "-h"), (["help"], "help"),
                 (["-version"], "-version"), (["--help", "--version"], "--version"),
                 (["--version", "x"], "x"), (["x", "--help"], "x"), ([""], "")]
        for args, named in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_with(*args),
                                 (2, "", f'tallimer: unexpected argument "{named}"\n'
                                         "usage: tallimer [--help | --version]\n"))


class DaemonTest(unittest.TestCase):
    def test_liveness_answers_while_key_retries(self):
        d = Daemon()
        try:
            self.assertTrue(d.wait_for("retrying in 1m0s for the 0 time"), d.output())
            self.assertEqual(request("POST", "/api/v1/tallimer/isalive"), (200, b""))
            self.assertEqual(request("GET", "/api/v1/tallimer/isalive")[0], 405)
            self.assertEqual(request("POST", "/api/v1/tallimer/nothing")[0], 404)
            # As shell probes send them: no body length, any method, pipelined.
            probe = b"POST /api/v1/tallimer/isalive HTTP/1.1\r\nHost: x\r\n\r\n"
            self.assertEqual(raw_statuses(probe, 1), [200])
            self.assertEqual(raw_statuses(probe.replace(b"POST", b"FOO"), 1), [405])
            self.assertEqual(raw_statuses(probe + probe, 2), [200, 200])
            self.assertEqual(raw_statuses(b"POST /debug/pprof/symbol HTTP/1.0\r\n\r\n", 1, 6060),
                             [200])
            status, body = request("GET", "/debug/pprof/cmdline", port=6060)
            self.assertEqual(status, 200)
            self.assertIn(b"tallimer", body)
            self.assertIsNone(d.proc.poll())
            # Lines are key=value with level first, and the source pair at level debug.
            line = next(l for l in d.output().splitlines() if "retrying in" in l)
            self.assertTrue(line.startswith('level="error" msg="'), line)
            self.assertIn(' source="', line)
        finally:
            d.kill()

    def test_taken_liveness_port_is_logged_and_service_goes_on(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 8088))
        blocker.listen(1)
        d = Daemon()
        try:
            self.assertTrue(d.wait_for("Unable to Start HTTP server on PORT 8088 : listen tcp "
                                       ":8088: bind: Address already in use"), d.output())
            self.assertTrue(d.wait_for("retrying in 1m0s for the 0 time"), d.output())
            self.assertIsNone(d.proc.poll())
            self.assertEqual(request("GET", "/debug/pprof/", port=6060)[0], 200)
        finally:
            d.kill()
            blocker.close()


if __name__ == "__main__":
    daemon_ports()
    unittest.main(verbosity=2)
