#!/usr/bin/python3
"""The whole service on SQL Server, through its real driver (unixODBC and FreeTDS) against the
scripted SQL Server of tests/fixtures/tds: events of every kind from the broker become rows in all
five tables over verified TLS and the position is committed; a server that offers only TLS 1.1 is
refused before any login, whether or not the service was started with its GnuTLS settings file
named (it then starts itself again with it).

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, kafka, tdspeer and tdspeer_tls11 fixtures)."""
import json
import os
import secrets
import signal
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, read_env, wait_until  # noqa: E402

POLICY = "GNUTLS_SYSTEM_PRIORITY_FILE"


def peer_env(name):
    return read_env(os.path.join(FIXTURES, name, "tdspeer.env"))


def requests(peer, since):
    """The peer's request log from line since on, as dicts."""
    with open(peer["TDS_LOG"]) as f:
        return [json.loads(line) for line in f.readlines()[since:]]


class SQLServer(unittest.TestCase):
    def run_service(self, peer_name, env):
        """A service provisioned for the peer, started with env (None removes a variable); the
        stack, the process, the log path and the peer's log line at the start."""
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        env_of = lambda name: read_env(os.path.join(FIXTURES, name, name + ".env"))
        peer = peer_env(peer_name)
        stack = Stack(BUILD, work.name, env_of("zookeeper"), {}, env_of("kafka"),
                      peer_env=peer)
        stack.peer_control({"cmd": "reset"})
        stack.provision(loglevel="error")
        stack.commit_start()
        mark = stack.peer_control({"cmd": "log_mark"})["line"]
        log = os.path.join(work.name, "tallimer.log")
        proc = stack.start_service(log, env)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        return stack, proc, log, mark

    @staticmethod
    def output(log):
        with open(log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_events_of_every_kind_over_tls(self):
        for name, env in (("the settings file named", {}), ("started without it", {POLICY: None})):
            with self.subTest(name):
                stack, proc, log, _ = self.run_service("tdspeer", env)
                self.assertTrue(wait_until(alive, 30), self.output(log))
                tok = "sq" + secrets.token_hex(4)
                job = int.from_bytes(secrets.token_bytes(5), "big")
                events = [
                    {"chunkid": f"{tok}-c1", "objectid": "o1", "targetname": "tn",
                     "bucketname": "bk", "size": 4096, "usecount": 2,
                     "timestamp": "2024-03-05T07:08:09Z"},
                    {"file_id": f"{tok}-f1", "chunkids": [{"chunkid": f"{tok}-fc1", "offset": 0},
                                                          {"chunkid": f"{tok}-fc2",
                                                           "offset": 4096}],
                     "agentname": "ag", "vol_name": "vol", "target_name": "tn",
                     "bucket_name": "bk", "file_size": 8192, "time_stamp": "ts"},
                    {"fileid": f"{tok}-m1", "parentid": "p", "name": "ünïcode ✓",
                     "meta_job_id": 5, "isfile": True},
                    {"ID": job, "Instance": 1, "ClTierID": 2,
                     "StartTime": "2024-03-05T07:08:09.5+02:00",
                     "EndTime": "2024-03-05T08:00:00Z", "Status": "done",
                     "LastUpdateTime": "2024-03-05T08:00:00Z"},
                ]
                stack.produce([json.dumps(e).encode() for e in events])
                checks = [("chunkEventTable", "chunkid", f"{tok}-c1"),
                          ("fileEventTable", "fileid", f"{tok}-f1"),
                          ("fileChunkInfoTable", "chunkid", f"{tok}-fc1"),
                          ("fileChunkInfoTable", "chunkid", f"{tok}-fc2"),
                          ("metadataEventTable", "fileid", f"{tok}-m1"),
                          ("jobEventTable", "jobid", str(job))]
                self.assertTrue(wait_until(lambda: all(stack.count(*c) == 1 for c in checks), 60),
                                self.output(log))
                meta = [r for r in stack.peer_rows("metadataEventTable")
                        if r["fileid"] == f"{tok}-m1"]
                self.assertEqual(meta[0]["name"], "ünïcode ✓")
                end = stack.end_offset()
                self.assertTrue(wait_until(lambda: stack.position() == end, 10))
                self.assertTrue(wait_until(
                    lambda: stack.committed() == (end, "Next Offset to consume"), 10),
                    (stack.committed(), end))
                tls = [r for r in requests(stack.peer, 0) if r.get("kind") == "tls"]
                self.assertTrue(tls and all(r.get("version") == "TLSv1.2" for r in tls if r["ok"]))
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(60), 0, self.output(log))

    def test_tls_1_1_only_server_is_refused(self):
        for name, env in (("the settings file named", {}), ("started without it", {POLICY: None}),
                          ("another settings file named", {POLICY: os.devnull})):
            with self.subTest(name):
                stack, proc, log, mark = self.run_service("tdspeer_tls11", env)
                self.assertEqual(proc.wait(120), 1, self.output(log))
                self.assertIn("Failed to initialize DB", self.output(log))
                seen = requests(stack.peer, mark)
                self.assertTrue([r for r in seen if r.get("kind") == "prelogin"], seen)
                self.assertEqual([r for r in seen if r.get("kind") == "tls" and r.get("ok")], [])
                self.assertEqual([r for r in seen if r.get("kind") == "login"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
