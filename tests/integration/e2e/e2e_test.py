#!/usr/bin/python3
"""The whole service against real servers: events produced by an independent client (kcat)
become rows, the group's committed position carries its metadata, SIGTERM stops it with status
0, a restart resumes behind the last handled message, and the log level follows its node. A real
Prometheus scrapes its /metrics and evaluates the alert rules; the rules and the dashboard name
only metrics the service exports.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, mariadb and kafka fixtures' env files)."""
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, samples, scrape, wait_until  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "fixtures", "prometheus"))
from promfixture import Prometheus  # noqa: E402
from promql import dashboard_queries, exposition_names, metric_names, substitute  # noqa: E402

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "deploy")
RULES = os.path.join(DEPLOY, "prometheus", "tallimer.rules.yml")
DASHBOARD = os.path.join(DEPLOY, "grafana", "tallimer-dashboard.json")


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stack = Stack.from_fixtures(BUILD, cls.work.name, FIXTURES)
        cls.stack.provision(loglevel="error")
        cls.tok = "e2e" + secrets.token_hex(4)
        cls.log = os.path.join(cls.work.name, "tallimer.log")
        # The service's TMPDIR: on MySQL it makes no FreeTDS settings directory there.
        cls.tmp = os.path.join(cls.work.name, "tmp")
        os.makedirs(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def count(self, table, column, value):
        return self.stack.count(table, column, value)

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        return proc.wait(60)

    def test_stream_restart_and_level(self):
        s, tok = self.stack, self.tok
        s.commit_start()
        proc = s.start_service(self.log, {"TMPDIR": self.tmp})
        try:
            self.assertTrue(wait_until(alive, 30), self.output())
            job_id = int.from_bytes(secrets.token_bytes(6), "big")
            events = [
                {"chunkid": f"{tok}-c1", "objectid": "o1", "targetid": 3, "targetname": "tn",
                 "bucketname": "bk", "size": 4096, "usecount": 2, "isupload": True,
                 "timestamp": "2024-03-05T07:08:09Z"},
                {"file_id": f"{tok}-f1", "chunkids": [{"chunkid": f"{tok}-fc1", "offset": 0},
                                                      {"chunkid": f"{tok}-fc2", "offset": 4096}],
                 "tier_id": 1, "target_id": 2, "agentname": "ag", "vol_name": "vol",
                 "target_name": "tn", "bucket_name": "bk", "file_size": 8192,
                 "file_job_id": 77, "jobstarttime": "s", "jobendtime": "e", "is_upload": True,
                 "is_delete": False, "time_stamp": "ts"},
                "not json {",
                {"fileid": f"{tok}-m1", "parentid": "p", "name": "it's \"quoted\"",
                 "meta_job_id": 5, "isfile": True},
                {"ID": job_id, "Instance": 1, "ClTierID": 2,
                 "StartTime": "2024-03-05T07:08:09.5+02:00", "EndTime": "2024-03-05T08:00:00Z",
                 "Status": "done", "ErrorDetails": "", "TriggerSource": "sched",
                 "StopSource": "", "FilesMigrated": 10, "DataSize": 100,
                 "LastUpdateTime": "2024-03-05T08:00:00Z"},
            ]
            s.produce([e.encode() if isinstance(e, str) else json.dumps(e).encode()
                       for e in events])
            checks = [("chunkEventTable", "chunkid", f"{tok}-c1"),
                      ("fileEventTable", "fileid", f"{tok}-f1"),
                      ("fileChunkInfoTable", "chunkid", f"{tok}-fc1"),
                      ("fileChunkInfoTable", "chunkid", f"{tok}-fc2"),
                      ("metadataEventTable", "fileid", f"{tok}-m1"),
                      ("jobEventTable", "jobid", str(job_id))]
            stored = lambda: all(self.count(*c) == 1 for c in checks)
            self.assertTrue(wait_until(stored, 60), self.output())
            self.assertEqual(os.listdir(self.tmp), [])
            self.assertEqual(s.sql(f"SELECT name FROM KYRReporting.metadataEventTable "
                                   f"WHERE fileid = '{tok}-m1'"), [["it's \"quoted\""]])
            self.assertEqual(s.sql(f"SELECT chunkoffset FROM KYRReporting.fileChunkInfoTable "
                                   f"WHERE chunkid = '{tok}-fc2'"), [["4096"]])
            self.assertIn("Error while unmarshalling event data", self.output())

            # The log level follows its node in the running service.
            self.assertNotIn("***Tallimer*** Chunk Event", self.output())
            s.ctl("loglevel", "debug")
            # The change reaches the service asynchronously: send chunk events until one shows.
            sent = []
            while len(sent) < 40 and not any(f"ChunkID:{c} " in self.output() for c in sent):
                sent.append(f"{tok}-c2-{len(sent)}")
                s.produce([json.dumps({"chunkid": sent[-1], "size": 1}).encode()])
                wait_until(lambda: f"ChunkID:{sent[-1]} " in self.output(), 0.5)
            self.assertTrue(any(f"ChunkID:{c} " in self.output() for c in sent), self.output())
            self.assertTrue(wait_until(lambda: all(self.count("chunkEventTable", "chunkid", c) == 1
                                                   for c in sent), 30), self.output())
            self.assertTrue(alive())

            # Once idle, the committed position is the end, with its metadata.
            end = s.end_offset()
            self.assertTrue(wait_until(lambda: s.committed() == (end, "Next Offset to consume"),
                                       10), (s.committed(), end))
            self.assertEqual(self.stop(proc), 0, self.output())
            self.assertEqual(os.listdir(self.tmp), [])

            # A restart resumes behind the last handled message: nothing is stored twice.
            proc = s.start_service(self.log)
            self.assertTrue(wait_until(alive, 30), self.output())
            s.produce([json.dumps({"chunkid": f"{tok}-c3"}).encode()])
            self.assertTrue(wait_until(lambda: self.count("chunkEventTable", "chunkid",
                                                          f"{tok}-c3") == 1, 60), self.output())
            for c in checks + [("chunkEventTable", "chunkid", c) for c in sent]:
                self.assertEqual(self.count(*c), 1, c)
            self.assertTrue(wait_until(lambda: s.committed() == (end + 1, "Next Offset to consume"),
                                       10), (s.committed(), end))
            self.assertEqual(self.stop(proc), 0, self.output())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_metrics_count_what_is_stored(self):
        """GET /metrics on the liveness port: the stored records and inserted rows of a fresh
        process add up to what was produced, the newest offset and the lag follow the partition,
        and Prometheus's checker accepts the text."""
        s, tok = self.stack, self.tok + "m"
        start = s.commit_start()
        log = self.log + ".metrics"
        proc = s.start_service(log)
        try:
            self.assertTrue(wait_until(alive, 30))
            status, ctype, _ = scrape()
            self.assertEqual((status, ctype), (200, "text/plain; version=0.0.4; charset=utf-8"))
            n = 30
            events = []
            for i in range(n):
                if i % 3 == 0:
                    events.append({"chunkid": f"{tok}-c{i}", "size": 1})
                elif i % 3 == 1:
                    events.append({"file_id": f"{tok}-f{i}", "chunkids": [
                        {"chunkid": f"{tok}-fc{i}a", "offset": 0},
                        {"chunkid": f"{tok}-fc{i}b", "offset": 1}]})
                else:
                    events.append({"fileid": f"{tok}-m{i}", "name": "n"})
            s.produce([json.dumps(e).encode() for e in events] + [b"not json {"])
            label = 'partition="0",topic="ReportingEvents"'
            got = {}

            def caught_up():
                got.clear()
                got.update(samples(scrape()[2]))
                return (got.get(f"tallimer_consumer_handled_offset{{{label}}}") == start + n
                        and got.get(f"tallimer_partition_newest_offset{{{label}}}") == start + n + 1)
            # The newest offset is read every 15 s.
            self.assertTrue(wait_until(caught_up, 40), got)
            stored = {k: v for k, v in got.items() if k.startswith("tallimer_records_stored_total")}
            self.assertEqual(sum(stored.values()), n, stored)
            self.assertEqual(stored['tallimer_records_stored_total{kind="chunk"}'], n / 3)
            self.assertEqual(got['tallimer_rows_inserted_total{table="fileChunkInfoTable"}'],
                             2 * n / 3)
            self.assertEqual(got['tallimer_rows_inserted_total{table="fileEventTable"}'], n / 3)
            self.assertEqual(got["tallimer_messages_consumed_total"], n + 1)
            self.assertEqual(got["tallimer_decode_errors_total"], 1)
            self.assertEqual(got["tallimer_unknown_events_total"], 1)
            self.assertEqual(got["tallimer_db_outage_waiting"], 0)
            self.assertEqual(got[f"tallimer_consumer_lag_messages{{{label}}}"], 0)
            self.assertLess(got[f"tallimer_partition_newest_offset_age_seconds{{{label}}}"], 16)
            self.assertTrue(wait_until(lambda: samples(scrape()[2]).get(
                f"tallimer_consumer_committed_offset{{{label}}}") == start + n + 1, 10))
            self.assertGreater(got["process_open_fds"], 5)
            self.assertGreater(got["process_resident_memory_bytes"], 1e6)
            check = subprocess.run(["/usr/bin/promtool", "check", "metrics"],
                                   input=scrape()[2].encode(), capture_output=True)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))
            self.assertEqual(self.stop(proc), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_hostile_messages_and_no_secret_in_output(self):
        """Bad input is logged and skipped while its valid neighbours are stored; at level debug
        no credential shows in the log, the command line or an HTTP answer."""
        s, tok = self.stack, self.tok + "h"
        s.ctl("loglevel", "debug")
        s.commit_start()
        log = self.log + ".hostile"
        self.log, saved = log, self.log
        proc = s.start_service(log)
        try:
            self.assertTrue(wait_until(alive, 30), self.output())
            chunk = lambda cid, **kw: json.dumps(dict(chunkid=cid, **kw)).encode()
            hostile = [
                chunk(f"{tok}-ok1"),
                b"{",                                                   # invalid JSON
                b"\x00\x01{\"chunkid\":1}",                             # NUL bytes, not JSON
                chunk(f"{tok}-big", objectid="x" * 900_000),            # near 1 MiB, too long
                b"[" * 100_000 + b"]" * 100_000,                        # deep nesting
                b'{"chunkid":"' + tok.encode() + b'-u\xff\xfe"}',      # invalid UTF-8
                b'{"chunkid":"' + tok.encode() + b'-n\\u0000x"}',      # NUL inside a text
                b'{"chunkid":"' + tok.encode() + b'-r","size":184467440737095516160}',
                chunk(f"{tok}-" + "y" * 100),                           # longer than its column
                chunk(f"{tok}-q", targetname="x'); DROP TABLE chunkEventTable; --"),
                chunk(f"{tok}-ok2"),
            ]
            s.produce(hostile)
            self.assertTrue(wait_until(lambda: self.count("chunkEventTable", "chunkid",
                                                          f"{tok}-ok2") == 1, 60), self.output())
            self.assertIsNone(proc.poll())
            self.assertTrue(alive())
            self.assertEqual(self.count("chunkEventTable", "chunkid", f"{tok}-ok1"), 1)
            self.assertEqual(self.count("chunkEventTable", "chunkid", f"{tok}-big"), 0)
            self.assertEqual(self.count("chunkEventTable", "chunkid", f"{tok}-u\ufffd\ufffd"), 1)
            self.assertEqual(s.sql(f"SELECT size FROM KYRReporting.chunkEventTable "
                                   f"WHERE chunkid = '{tok}-r'"), [["0"]])
            self.assertEqual(s.sql(f"SELECT targetname FROM KYRReporting.chunkEventTable "
                                   f"WHERE chunkid = '{tok}-q'"),
                             [["x'); DROP TABLE chunkEventTable; --"]])
            out = self.output()
            self.assertIn("Error while unmarshalling event data", out)
            self.assertIn("Error while saving Chunk event", out)

            # No secret anywhere the service shows things.
            with open(s.zk["ZK_DIGEST_PASSWORD_FILE"]) as f:
                digest = f.read().strip()
            secrets_ = {"database password": s.db["DB_PASS"], "digest password": digest}
            with open(os.path.join(s.keys_dir, "eprivatekey.pem")) as f:
                secrets_["private key"] = "".join(f.read().splitlines()[1:3])
            shown = {"log": out}
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                shown["cmdline"] = f.read().decode("utf-8", "replace")
            shown["/metrics"] = scrape()[2]
            for port, path in ((8088, "/api/v1/tallimer/isalive"), (6060, "/debug/pprof/"),
                               (6060, "/debug/pprof/cmdline")):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
                        shown[path] = r.read().decode("utf-8", "replace")
                except urllib.error.HTTPError as e:
                    shown[path] = e.read().decode("utf-8", "replace")
            for what, secret in secrets_.items():
                for where, text in shown.items():
                    self.assertNotIn(secret, text, f"{what} shows in {where}")
            self.assertEqual(self.stop(proc), 0)
        finally:
            self.log = saved
            s.ctl("loglevel", "error")
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_scraped_by_prometheus(self):
        """Prometheus scrapes the running service every second: the target is up, the
        stored-records counter reaches the number of events produced, per kind too, a row the
        database refuses shows as rejected, and every alert rule evaluates without error on the
        real series. Every metric the rules and the dashboard name is in the service's /metrics,
        and every dashboard query yields data."""
        s, tok = self.stack, self.tok + "p"
        # The counters below must be this process's: nothing else may answer on its port.
        self.assertFalse(alive(), "another process answers on port 8088")
        s.commit_start()
        log = self.log + ".prometheus"
        proc = s.start_service(log, {"TMPDIR": self.tmp})
        try:
            with Prometheus(os.path.join(FIXTURES, "prometheus-e2e"), ["127.0.0.1:8088"],
                            rules=[RULES]) as prom:
                self.assertTrue(wait_until(alive, 30))
                kinds = {"chunk": 12, "file": 7, "metadata": 5, "dbrunhistory": 3}
                base = int.from_bytes(secrets.token_bytes(5), "big")
                events = ([{"chunkid": f"{tok}-c{i}", "size": i} for i in range(kinds["chunk"])] +
                          [{"file_id": f"{tok}-f{i}", "chunkids": [{"chunkid": f"{tok}-fc{i}"}]}
                           for i in range(kinds["file"])] +
                          [{"fileid": f"{tok}-m{i}", "name": "n"} for i in range(kinds["metadata"])] +
                          [{"ID": base + i, "Instance": 1, "StartTime": "2024-03-05T07:08:09Z",
                            "EndTime": "2024-03-05T08:00:00Z", "Status": "done",
                            "LastUpdateTime": "2024-03-05T08:00:00Z"}
                           for i in range(kinds["dbrunhistory"])])
                n = len(events)
                # Longer than its column: rejected, not stored.
                events.insert(n // 2, {"chunkid": f"{tok}-" + "y" * 100})
                s.produce([json.dumps(e).encode() for e in events])

                counts = lambda: (prom.value("sum(tallimer_records_stored_total)"),
                                  prom.value("sum(tallimer_rows_rejected_total)"))
                self.assertTrue(wait_until(lambda: counts() == (n, 1), 60), (counts(), n))
                by_kind = {r["metric"]["kind"]: float(r["value"][1]) for r in
                           prom.query("sum by (kind) (tallimer_records_stored_total)")}
                self.assertEqual({k: v for k, v in by_kind.items() if v},
                                 {k: float(v) for k, v in kinds.items()})

                targets = prom.api("targets")
                self.assertEqual([(t["scrapeUrl"], t["labels"]["job"], t["health"])
                                  for t in targets["activeTargets"]],
                                 [("http://127.0.0.1:8088/metrics", "tallimer", "up")])
                self.assertEqual(prom.value('up{job="tallimer"}'), 1.0)
                # Nothing configured to be reached beyond loopback: no Alertmanager.
                self.assertEqual(prom.api("alertmanagers")["activeAlertmanagers"], [])

                # The rules on real series: no matching error, none firing on a healthy service.
                def rules():  # once each has been evaluated
                    found = [r for g in prom.api("rules", type="alert")["groups"]
                             for r in g["rules"]]
                    return found if found and not any(r["lastEvaluation"].startswith("0001")
                                                      for r in found) else None
                evaluated = wait_until(rules, 10)
                self.assertTrue(evaluated)
                self.assertEqual(len(evaluated), 8)
                for r in evaluated:
                    with self.subTest(rule=r["name"]):
                        self.assertEqual(r["health"], "ok", r.get("lastError"))
                        self.assertNotEqual(r["state"], "firing", r["alerts"])

                # Every name in the rules (as Prometheus parsed them) and the dashboard is one
                # the service exports, or Prometheus's own up.
                exported = exposition_names(scrape()[2]) | {"up"}
                queries = [(f"rule {r['name']}", r["query"]) for r in evaluated]
                queries += dashboard_queries(DASHBOARD)
                named = set()
                for where, expr in queries:
                    with self.subTest(query=where):
                        names = metric_names(expr)
                        self.assertTrue(names, expr)
                        self.assertLessEqual(names, exported, expr)
                        named |= names
                self.assertIn("tallimer_db_transaction_seconds_bucket", named)
                # Prometheus parses each (or raises) and finds series for it on this service;
                # a rate needs two scrapes in its window first.
                for where, expr in dashboard_queries(DASHBOARD):
                    with self.subTest(query=where):
                        q = substitute(expr, {"datasource": "", "job": "tallimer",
                                              "instance": "127.0.0.1:8088"})
                        self.assertTrue(wait_until(lambda: prom.query(q), 20), expr)
            self.assertEqual(self.stop(proc), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_unrecognised_secure_flag_stops_the_start(self):
        """A database secure flag that is neither a yes nor a no never falls back to a plaintext
        connection: the start stops at the database step, exit status 1, nothing stored."""
        s, tok = self.stack, self.tok + "s"
        s.commit_start()
        s.produce([json.dumps({"chunkid": f"{tok}-c1"}).encode()])
        log = self.log + ".secure"
        s.ctl("set", "dbsecure", "enabled")
        try:
            proc = s.start_service(log)
            try:
                status = proc.wait(60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            with open(log, "rb") as f:
                out = f.read().decode("utf-8", "replace")
            self.assertEqual(status, 1, out)
            self.assertIn('dbsecure: unrecognised value \\"enabled\\"', out)
            self.assertIn("Failed to initialize DB : ", out)
            self.assertEqual(self.count("chunkEventTable", "chunkid", f"{tok}-c1"), 0)
        finally:
            s.ctl("set", "dbsecure", "no")


if __name__ == "__main__":
    unittest.main(verbosity=2)
