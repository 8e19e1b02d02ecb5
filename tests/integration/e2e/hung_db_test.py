#!/usr/bin/python3
"""SIGTERM ends the service within its bound while a save is blocked by a database that stops
answering without refusing (the server stopped with SIGSTOP), and nothing is lost: after a
restart every event is stored (at least once).

The database is a private MariaDB of this test's own, so a failure can never leave the shared
fixture frozen; it gets SIGCONT in every way out.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper and kafka fixtures' env files)."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(REPO, "scripts"))
sys.path.insert(0, os.path.join(REPO, "tests", "faults"))
from events import Stream  # noqa: E402
from stack import FIXTURES as FIXTURE_SCRIPTS, Stack, alive, read_env, wait_until  # noqa: E402

BOUND = 15.0  # seconds from SIGTERM to the end of the process


class HungDatabase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tallimer-hungdb.")
        self.db_ctl = os.path.join(FIXTURE_SCRIPTS, "mariadb", "mariadb_ctl.sh")
        self.db_dir = os.path.join(self.work, "mariadb", "server")
        db_env = os.path.join(self.work, "mariadb", "mariadb.env")
        subprocess.run([self.db_ctl, "start", self.db_dir, db_env], check=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        self.addCleanup(subprocess.run, [self.db_ctl, "stop", self.db_dir])
        with open(os.path.join(self.db_dir, "mariadbd.pid")) as f:
            self.db_pid = int(f.read())
        # Cleanups run last-added first: the server always gets SIGCONT before it is stopped.
        self.addCleanup(self.resume_db)
        env = lambda name: read_env(os.path.join(FIXTURES, name, name + ".env"))
        self.stack = Stack(BUILD, self.work, env("zookeeper"), read_env(db_env), env("kafka"))
        self.stack.provision(loglevel="error")
        self.log = os.path.join(self.work, "tallimer.log")

    def resume_db(self):
        try:
            os.kill(self.db_pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def start(self):
        proc = self.stack.start_service(self.log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_until(alive, 30), self.output())
        return proc

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_sigterm_with_a_save_blocked_ends_within_the_bound_and_loses_nothing(self):
        s = self.stack
        before, during = Stream(20), Stream(20)
        s.commit_start()
        proc = self.start()
        s.produce(before.messages(0, before.n))
        self.assertTrue(wait_until(lambda: before.complete(s), 60), self.output())

        os.kill(self.db_pid, signal.SIGSTOP)
        s.produce(during.messages(0, during.n))
        time.sleep(2)  # the service takes the first of them and its insert waits for an answer
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(BOUND + 30)
        except subprocess.TimeoutExpired:
            status = "still running"
        took = time.monotonic() - t0
        left = "Store shutdown skipped: a save is still running" in self.output()
        print(f"\nSIGTERM with the database stopped: exit status {status} after {took:.2f} s "
              f"(bound {BOUND:.0f} s); a save was left blocked: {left}", flush=True)
        self.assertLess(took, BOUND, self.output())
        self.assertEqual(status, 0, self.output())

        # Nothing lost: the position committed is the last message handled, so the restarted
        # service stores the rest (a copy the stopped server may still apply is allowed).
        self.resume_db()
        proc = self.start()
        self.assertTrue(wait_until(lambda: during.complete(s), 90, step=0.5),
                        during.report(s)[0] + "\n" + self.output())
        self.assertTrue(before.complete(s))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(BOUND), 0, self.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
