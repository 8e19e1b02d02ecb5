#!/usr/bin/python3
"""tallimerctl status against the real servers: the positions, the lag and the exit statuses
(healthy, lagging beyond --max-lag, not consuming, wrong usage), the --json object, and the
service's metrics read from a stand-in /metrics server, from none, and from the real service.
Uses the fixed ports 8088 and 6060 of the service.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, mariadb and kafka fixtures' env files)."""
import http.server
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, wait_until  # noqa: E402

METADATA = "Next Offset to consume"
PART = 'topic="ReportingEvents",partition="0"'


class Metrics:
    """A stand-in for the service's /metrics: records stored per kind, a handled offset that
    moves by one per request when moving is set, the lag gauges (each left out when None), other
    metrics and comments around them, another topic's gauges among them."""

    def __init__(self):
        self.handled = 0
        self.moving = False
        self.lag = 3
        self.lag_seconds = 754.2
        self.age = 0.4
        self.status = 200
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                if outer.moving:
                    outer.handled += 1
                body = outer.text().encode() if self.path == "/metrics" else b"no\n"
                self.send_response(outer.status if self.path == "/metrics" else 404)
                self.send_header("Content-Type", "text/plain; version=0.0.4; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def text(self):
        gauges = "".join(
            f'{name}{{topic="Other",partition="0"}} 99\n' +
            (f"{name}{{{PART}}} {value}\n" if value is not None else "")
            for name, value in (("tallimer_consumer_lag_messages", self.lag),
                                ("tallimer_consumer_lag_seconds", self.lag_seconds),
                                ("tallimer_partition_newest_offset_age_seconds", self.age)))
        return ("# HELP tallimer_records_stored_total Records stored after their commit.\n"
                "# TYPE tallimer_records_stored_total counter\n"
                'tallimer_records_stored_total{kind="chunk"} 11\n'
                'tallimer_records_stored_total{kind="file"} 4\n'
                'tallimer_records_stored_total{kind="metadata"} 2\n'
                'tallimer_records_stored_total{kind="dbrunhistory"} 0\n'
                "process_open_fds 17\n"
                f"tallimer_consumer_handled_offset{{{PART}}} {self.handled}\n"
                + gauges +
                "tallimer_db_outage_waiting 1\n"
                'tallimer_rows_inserted_total{table="chunkEventTable"} 11 1700000000000\n')

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Status(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stack = Stack.from_fixtures(BUILD, cls.work.name, FIXTURES)
        cls.stack.provision(loglevel="error")
        cls.private = os.path.join(cls.stack.keys_dir, "eprivatekey.pem")
        cls.tok = "st" + secrets.token_hex(4)
        cls.metrics = Metrics()
        cls.log = os.path.join(cls.work.name, "tallimer.log")

    @classmethod
    def tearDownClass(cls):
        cls.metrics.close()
        cls.work.cleanup()

    def status(self, *args, metrics=None):
        url = ["--metrics", f"127.0.0.1:{self.metrics.port}"] if metrics is None else metrics
        r = self.stack.ctl("status", "--private", self.private, "--interval", "1", *url, *args,
                           check=False)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def json_status(self, *args, **kw):
        code, out, err = self.status("--json", *args, **kw)
        self.assertEqual(out.count("\n"), 1, out + err)
        return code, json.loads(out)

    def move_to_end(self):
        """Both positions to the partition's end (the service stopped); returns the offset."""
        end = self.stack.end_offset()
        self.stack.ctl("position", "--private", self.private, "--set", str(end))
        return end

    def chunks(self, n, name):
        self.stack.produce([json.dumps({"chunkid": f"{self.tok}-{name}{i}", "size": 1}).encode()
                            for i in range(n)])

    def test_usage(self):
        for args in (["--max-lag", "x"], ["--max-lag", "-1"], ["--interval", "0"],
                     ["--metrics", "a:1", "--metrics-url", "http://a:1/metrics"],
                     ["--metrics-url", "https://127.0.0.1:8088/metrics"],
                     ["--metrics", "127.0.0.1:99999"], ["--bogus"], ["extra"]):
            r = self.stack.ctl("status", *args, check=False)
            self.assertEqual(r.returncode, 2, (args, r.stdout, r.stderr))
            self.assertIn(b"status --help", r.stderr)

    def test_unreachable_configuration_store(self):
        """Nothing to judge by: status 1, the reason on standard error, nothing on standard
        output (a script reading --json gets no half object)."""
        s = self.stack
        env = s.service_env({"ZK_URI": f"127.0.0.1:{free_port()}"})
        r = subprocess.run([os.path.join(BUILD, "tools", "tallimerctl", "tallimerctl"), "status",
                            "--json", "--metrics", f"127.0.0.1:{self.metrics.port}"],
                           cwd=s.service_dir, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertIn(b"tallimerctl status: ", r.stderr)

    def test_healthy_lagging_and_not_consuming(self):
        s, m = self.stack, self.metrics
        self.chunks(2, "old")
        end = self.move_to_end()  # lag 0
        m.moving, m.handled = False, end - 1

        code, out, err = self.status()
        self.assertEqual(code, 0, out + err)
        self.assertIn(f"Kafka committed offset: {end} (metadata \"{METADATA}\")", out)
        self.assertIn(f"Store position:         {end} (consumerOffsetTable", out)
        self.assertIn(f"Next to consume:        {end}\n", out)
        self.assertIn("Lag:                    0\n", out)
        self.assertIn("Records stored:         chunk 11, file 4, metadata 2, dbrunhistory 0", out)
        self.assertIn("Waiting out a database outage: yes", out)
        self.assertTrue(out.endswith("Status: healthy\n"), out)

        code, j = self.json_status("--max-lag", "0")
        self.assertEqual(code, 0, j)
        self.assertEqual(j, {
            "group": "tallimer", "topic": "ReportingEvents", "partition": 0,
            "oldest": j["oldest"], "newest": end, "committed": end,
            "committed_metadata": METADATA, "stored": end, "next": end, "lag": 0, "max_lag": 0,
            "service": {"url": f"http://127.0.0.1:{m.port}/metrics", "answering": True,
                        "error": None,
                        "records_stored": {"chunk": 11, "file": 4, "metadata": 2,
                                           "dbrunhistory": 0},
                        "lag": 3, "lag_seconds": 754.2, "newest_offset_age_seconds": 0.4,
                        "db_outage_waiting": 1, "handled_offset": end - 1,
                        "progressed": None},
            "healthy": True, "lagging": False, "consuming": True, "problems": []})

        # Events the service (not running) has not consumed: lag 5.
        self.chunks(5, "behind")
        # The handled offset moves between the two readings: consuming, lagging only past the
        # limit.
        m.moving = True
        code, j = self.json_status("--max-lag", "5")
        self.assertEqual((code, j["lag"], j["next"], j["newest"]), (0, 5, end, end + 5), j)
        self.assertEqual((j["service"]["progressed"], j["healthy"]), (True, True), j)
        code, j = self.json_status("--max-lag", "4")
        self.assertEqual(code, 1, j)
        self.assertEqual((j["lagging"], j["consuming"], j["healthy"]), (True, True, False), j)
        self.assertEqual(len(j["problems"]), 1, j)
        self.assertIn("more than --max-lag 4", j["problems"][0])

        # The handled offset stands still while behind: not consuming, whatever the limit.
        m.moving = False
        code, out, err = self.status("--max-lag", "100")
        self.assertEqual(code, 1, out + err)
        self.assertIn("Handled offset:         %d (not moving)" % m.handled, out)
        self.assertIn("Status: not consuming: 5 messages behind and the service's handled "
                      "offset did not move in 1 s", out)
        # ... unless it has handled the newest record already (the positions follow it).
        m.handled = end + 4
        self.assertEqual(self.status("--max-lag", "100")[0], 0)

        # No metrics: not consuming, the rest still shown.
        for how in (["--metrics", f"127.0.0.1:{free_port()}"],
                    ["--metrics-url", f"http://127.0.0.1:{m.port}/elsewhere"]):
            code, out, err = self.status(metrics=how)
            self.assertEqual(code, 1, out + err)
            self.assertIn("service metrics: not answering (", out)
            self.assertIn("Lag:                    5\n", out)
            self.assertIn("Status: not consuming: the service's metrics do not answer", out)
            code, j = self.json_status(metrics=how)
            self.assertEqual(code, 1, j)
            self.assertEqual((j["service"]["answering"], j["consuming"], j["lag"]),
                             (False, False, 5), j)
            self.assertTrue(j["service"]["error"], j)
            self.assertEqual(j["service"]["records_stored"], {}, j)

        # A store position ahead of the commit counts: the service starts at the greater.
        s.sql(f"UPDATE KYRReporting.consumerOffsetTable SET nextoffset = {end + 3} WHERE "
              "groupid = 'tallimer' AND topic = 'ReportingEvents' AND partitionid = 0")
        code, j = self.json_status("--max-lag", "2")
        self.assertEqual((code, j["committed"], j["stored"], j["next"], j["lag"]),
                         (0, end, end + 3, end + 3, 2), j)

    def test_service_lag_figures(self):
        """The service's lag in messages and in time and the newest offset's age, as its gauges
        say, in the text and in --json; a gauge the service does not serve is not known, and an
        age of -1 (never read) is told apart from it."""
        m = self.metrics
        end = self.move_to_end()
        m.moving, m.handled = False, end - 1
        cases = [
            # Caught up, the newest offset read a moment ago.
            ((0, 0, 0.4), ("0", "0.0 s", "0.4 s ago")),
            # A broker out of reach for over an hour: the lag held, the age rising.
            ((200, 0, 4000), ("200", "0.0 s", "4000 s (1 h 6 min 40 s) ago")),
            ((3, 754.2, 61), ("3", "754 s (12 min 34 s)", "61 s (1 min 1 s) ago")),
            # Started, the newest offset never read yet.
            ((0, 0, -1), ("0", "0.0 s", "never since the service started")),
            # A service from before the lag in time and the age.
            ((3, None, None), ("3", "(not served)", "(not served)")),
            ((None, None, None), ("(not served)",) * 3),
        ]
        try:
            for (lag, seconds, age), shown in cases:
                with self.subTest(lag=lag, seconds=seconds, age=age):
                    m.lag, m.lag_seconds, m.age = lag, seconds, age
                    code, out, err = self.status()
                    self.assertEqual(code, 0, out + err)
                    self.assertIn("  Lag by the service:     %s\n"
                                  "  Lag in time:            %s\n"
                                  "  Newest offset read:     %s\n" % shown, out)
                    code, j = self.json_status()
                    self.assertEqual(code, 0, j)
                    self.assertEqual((j["service"]["lag"], j["service"]["lag_seconds"],
                                      j["service"]["newest_offset_age_seconds"]),
                                     (lag, seconds, age), j)
        finally:
            m.lag, m.lag_seconds, m.age = 3, 754.2, 0.4

    def test_real_service(self):
        """The running service's own /metrics: its stored records are counted, its lag in time
        and newest-offset age read; a service without the route reads as not answering."""
        s = self.stack
        self.move_to_end()
        proc = s.start_service(self.log)
        try:
            self.assertTrue(wait_until(alive, 30), self.output())
            self.chunks(3, "real")
            self.assertTrue(wait_until(lambda: self.count() == 3, 60), self.output())
            self.assertTrue(wait_until(lambda: s.committed()[0] == s.end_offset(), 10))
            code, j = self.json_status(metrics=[])
            self.assertEqual(j["lag"], 0, j)
            self.assertEqual(j["service"]["url"], "http://127.0.0.1:8088/metrics")
            if j["service"]["answering"]:
                self.assertEqual(code, 0, j)
                self.assertGreaterEqual(j["service"]["records_stored"].get("chunk", 0), 3, j)
                # All stored: nothing waits, and the newest offset is read every second.
                self.assertEqual(j["service"]["lag_seconds"], 0, j)
                self.assertTrue(0 <= j["service"]["newest_offset_age_seconds"] < 5, j)
            else:
                self.assertEqual(code, 1, j)
                self.assertIn("HTTP status 404", j["service"]["error"])
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), 0, self.output())

    def count(self):
        rows = self.stack.sql("SELECT COUNT(*) FROM KYRReporting.chunkEventTable "
                              f"WHERE chunkid LIKE '{self.tok}-real%'")
        return int(rows[0][0])

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")


if __name__ == "__main__":
    unittest.main()
