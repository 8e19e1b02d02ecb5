#!/usr/bin/python3
"""tallimerctl position and produce --replay against the real servers and the real service:
both positions shown and moved together, a service started afterwards begins where they were
moved, a move is refused while the service runs, and a dead-letter file replays its exact values
and keys. Uses the fixed ports 8088 and 6060 of the service.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, mariadb and kafka fixtures' env files)."""
import base64
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, wait_until  # noqa: E402

METADATA = "Next Offset to consume"


class Position(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stack = Stack.from_fixtures(BUILD, cls.work.name, FIXTURES)
        cls.stack.provision(loglevel="error")
        cls.private = os.path.join(cls.stack.keys_dir, "eprivatekey.pem")
        cls.tok = "pos" + secrets.token_hex(4)
        cls.log = os.path.join(cls.work.name, "tallimer.log")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def ctl(self, *args):
        return self.stack.ctl_text(*args)

    def position(self, *args):
        return self.ctl("position", "--private", self.private, *args)

    def stored(self):
        rows = self.stack.sql("SELECT nextoffset FROM KYRReporting.consumerOffsetTable WHERE "
                              "groupid = 'tallimer' AND topic = 'ReportingEvents' AND "
                              "partitionid = 0")
        return int(rows[0][0]) if rows else None

    def count(self, chunkid):
        return self.stack.count("chunkEventTable", "chunkid", chunkid)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_show_move_start_and_refusal(self):
        s, tok = self.stack, self.tok
        chunk = lambda cid: json.dumps({"chunkid": cid, "size": 1}).encode()
        s.produce([chunk(f"{tok}-skip{i}") for i in range(2)])
        first = s.end_offset()
        s.produce([chunk(f"{tok}-take{i}") for i in range(3)])
        end = s.end_offset()

        # Moving both: the store's row and the Kafka commit with the consumer's metadata.
        status, out, err = self.position("--set", str(first))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(s.committed(), (first, METADATA))
        self.assertEqual(self.stored(), first)
        status, out, err = self.position()
        self.assertEqual(status, 0, err)
        self.assertIn(f"Kafka committed offset: {first} (metadata \"{METADATA}\")", out)
        self.assertIn(f"Store position:         {first} (consumerOffsetTable", out)
        self.assertIn(f"begins at offset {first}.", out)

        # Out of the kept offsets, or two targets: refused, nothing moved.
        for args, code in ((["--set", str(end + 1)], 1), (["--set", "-3"], 2),
                           (["--set", "x"], 2), (["--to-newest", "--to-oldest"], 2)):
            status, out, err = self.position(*args)
            self.assertEqual(status, code, (args, out, err))
        self.assertEqual((s.committed(), self.stored()), ((first, METADATA), first))

        # A service started now begins there: the records before it stay unstored.
        proc = s.start_service(self.log)
        try:
            self.assertTrue(wait_until(alive, 30), self.output())
            self.assertTrue(wait_until(lambda: all(self.count(f"{tok}-take{i}") == 1
                                                   for i in range(3)), 60), self.output())
            self.assertEqual([self.count(f"{tok}-skip{i}") for i in range(2)], [0, 0])
            self.assertTrue(wait_until(lambda: s.committed() == (end, METADATA), 10))
            self.assertEqual(self.stored(), end)

            # While it runs a move is refused before anything is touched.
            status, out, err = self.position("--to-oldest")
            self.assertEqual(status, 1, out + err)
            self.assertIn("the service runs", err)
            self.assertEqual((s.committed(), self.stored()), ((end, METADATA), end))
            # Showing is always allowed.
            self.assertEqual(self.position()[0], 0)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), 0, self.output())

        # A session of the service's database login (as a service on another host holds) is
        # refused too.
        holder = subprocess.Popen(
            ["mariadb", "--no-defaults", "-h", s.db["DB_HOST"], "-P", s.db["DB_PORT"],
             "-u", s.db["DB_USER"], "KYRReporting", "-e", f"SELECT SLEEP(60) AS {tok}"],
            env={**os.environ, "MYSQL_PWD": s.db["DB_PASS"]}, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        held = lambda: s.sql("SELECT ID FROM information_schema.PROCESSLIST "
                             f"WHERE INFO LIKE 'SELECT SLEEP(60) AS {tok}'")
        try:
            self.assertTrue(wait_until(held, 10))
            status, out, err = self.position("--to-newest")
            self.assertEqual(status, 1, out + err)
            self.assertIn("other session(s) of the service's database login", err)
            self.assertEqual((s.committed(), self.stored()), ((end, METADATA), end))
        finally:
            for (session,) in held():
                s.sql(f"KILL {session}")
            holder.wait(30)
        self.assertTrue(wait_until(lambda: not held(), 10))

        # Stopped, the move goes through; --to-newest skips what is kept.
        s.produce([chunk(f"{tok}-late")])
        status, out, err = self.position("--to-newest")
        self.assertEqual(status, 0, out + err)
        self.assertEqual((s.committed(), self.stored()), ((end + 1, METADATA), end + 1))

    def test_replay_of_a_dead_letter_file(self):
        s = self.stack
        values = [b"\xff\x00binary\xfe" + self.tok.encode(), json.dumps({"x": "y"}).encode(), b""]
        keys = [b"k\x01", b"", b"last"]
        lines = [json.dumps({"topic": "ReportingEvents", "partition": 0, "offset": 7 + i,
                             "error": 'Error 2013 (HY000): "value":"bogus", lost',
                             "value": base64.b64encode(v).decode(),
                             "key": base64.b64encode(k).decode()}, separators=(",", ":"))
                 for i, (v, k) in enumerate(zip(values, keys))]
        path = os.path.join(self.work.name, "ReportingEvents-0.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n\n")
        start = s.end_offset()
        # The brokers as the service reaches them (kafkauri, kafkasecuremode), no --brokers.
        status, out, err = self.ctl("produce", "--replay", path)
        self.assertEqual(status, 0, out + err)
        self.assertIn(f"Delivered 3 events to ReportingEvents partition 0 at offsets {start} to "
                      f"{start + 2}.", out)
        from confluent_kafka import Consumer, TopicPartition
        c = Consumer({"bootstrap.servers": s.kafka["KAFKA_URI"], "group.id": "tallimerctl-replay",
                      "enable.auto.commit": False})
        try:
            c.assign([TopicPartition("ReportingEvents", 0, start)])
            got = []
            while len(got) < 3:
                m = c.poll(10)
                self.assertIsNotNone(m)
                self.assertIsNone(m.error())
                got.append((m.value() or b"", m.key() or b""))
        finally:
            c.close()
        self.assertEqual(got, list(zip(values, keys)))

        # A broken line is refused with its number, and nothing is sent.
        with open(path, "a") as f:
            f.write('{"topic":"ReportingEvents","value":"not base64!"}\n')
        status, out, err = self.ctl("produce", "--replay", path)
        self.assertEqual(status, 1, out + err)
        self.assertIn("line 5", err)
        self.assertEqual(s.end_offset(), start + 3)


if __name__ == "__main__":
    unittest.main()
