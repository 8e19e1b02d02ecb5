#!/usr/bin/python3
"""The whole service against real servers when the store refuses writes: a message whose value
is larger than the server's max_allowed_packet (the server drops the connection on it, while every
other write succeeds) is set aside in the dead-letter file and the partition moves on; a window in
which the server is read-only sets nothing aside and loses nothing.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, mariadb and kafka fixtures' env files)."""
import base64
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, wait_until  # noqa: E402

PACKET = 64 << 10  # the server's max_allowed_packet during the poison case


class DeadLetter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stack = Stack.from_fixtures(BUILD, cls.work.name, FIXTURES)
        cls.stack.provision(loglevel="error")
        cls.tok = "dl" + secrets.token_hex(4)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        self.log = os.path.join(self.work.name, self.id().rsplit(".", 1)[-1] + ".log")
        self.dead = os.path.join(self.work.name, self.id().rsplit(".", 1)[-1] + ".dead")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def count(self, chunkid):
        return self.stack.count("chunkEventTable", "chunkid", chunkid)

    def start(self):
        s = self.stack
        s.commit_start()
        self.proc = s.start_service(self.log, {"TALLIMER_DEADLETTER_DIR": self.dead})
        self.assertTrue(wait_until(alive, 30), self.output())
        # Consuming once a first event is stored.
        marker = f"{self.tok}-{self.id()[-8:]}-marker"
        s.produce([json.dumps({"chunkid": marker}).encode()])
        self.assertTrue(wait_until(lambda: self.count(marker) == 1, 60), self.output())

    def chunks(self, name, n):
        return [f"{self.tok}-{name}-{i}" for i in range(n)]

    def test_value_past_the_packet_limit_is_dead_lettered_and_the_partition_moves_on(self):
        s = self.stack
        old = s.sql("SELECT @@GLOBAL.max_allowed_packet")[0][0]
        # New connections get the smaller limit; the service connects after this.
        s.sql(f"SET GLOBAL max_allowed_packet = {PACKET}")
        try:
            self.start()
            before, after = self.chunks("before", 3), self.chunks("after", 3)
            poison = json.dumps({"chunkid": f"{self.tok}-poison", "objectid": "o" * (2 * PACKET)})
            offset = s.end_offset() + len(before)
            # One produce: the poison message arrives in one batch with its neighbours.
            s.produce([json.dumps({"chunkid": c}).encode() for c in before] + [poison.encode()] +
                      [json.dumps({"chunkid": c}).encode() for c in after])
            stored = lambda: all(self.count(c) == 1 for c in before + after)
            self.assertTrue(wait_until(stored, 60), self.output())
            path = os.path.join(self.dead, "ReportingEvents-0.jsonl")
            self.assertTrue(wait_until(lambda: os.path.exists(path), 10), self.output())
            with open(path) as f:
                lines = [json.loads(line) for line in f]
            self.assertEqual(len(lines), 1, lines)
            self.assertEqual((lines[0]["topic"], lines[0]["partition"], lines[0]["offset"]),
                             ("ReportingEvents", 0, offset))
            self.assertEqual(base64.b64decode(lines[0]["value"]), poison.encode())
            self.assertIn(f"Dead-lettered offset {offset} of topic ReportingEvents", self.output())
            self.assertEqual(self.count(f"{self.tok}-poison"), 0)
            # The position moved past it: later events are stored, and nothing twice.
            later = self.chunks("later", 2)
            s.produce([json.dumps({"chunkid": c}).encode() for c in later])
            self.assertTrue(wait_until(lambda: all(self.count(c) == 1 for c in later), 30),
                            self.output())
            end = s.end_offset()
            self.assertTrue(wait_until(lambda: s.position() == end, 10), (s.position(), end))
            for c in before + after:
                self.assertEqual(self.count(c), 1, c)
        finally:
            s.sql(f"SET GLOBAL max_allowed_packet = {old}")

    def test_read_only_window_dead_letters_nothing_and_loses_nothing(self):
        """The service's user has privileges on KYRReporting only: ALL ON *.* would include
        READ ONLY ADMIN and write through."""
        s = self.stack
        use_user = lambda user, password: (
            s.ctl("set", "dbuser", user),
            s.ctl("set-secret", "db_cred", "--private",
                  os.path.join(s.keys_dir, "eprivatekey.pem"), stdin=password.encode()))
        use_user(s.db["DB_APP_USER"], s.db["DB_APP_PASS"])
        try:
            self.start()
            events = self.chunks("ro", 40)
            s.sql("SET GLOBAL read_only = 1")
            try:
                for i in range(0, len(events), 10):
                    s.produce([json.dumps({"chunkid": c}).encode() for c in events[i:i + 10]])
                    time.sleep(1)  # past the attempts after which a batch is suspected poison
            finally:
                s.sql("SET GLOBAL read_only = 0")
            self.assertTrue(wait_until(lambda: all(self.count(c) == 1 for c in events), 60),
                            self.output())
            self.assertIn("read-only", self.output())
            self.assertFalse(os.path.exists(self.dead) and os.listdir(self.dead),
                             os.listdir(self.dead) if os.path.exists(self.dead) else None)
            self.assertNotIn("Dead-lettered", self.output())
        finally:
            use_user(s.db["DB_USER"], s.db["DB_PASS"])


if __name__ == "__main__":
    unittest.main()
