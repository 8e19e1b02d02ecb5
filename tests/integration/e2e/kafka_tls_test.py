#!/usr/bin/python3
"""Kafka in secure mode, end to end, against a broker that speaks only mutual TLS (the kafka_tls
fixture; kafkasecuremode "yes"): the service stores events and commits its position, and
tallimerctl produce, status and position work, all with the service's own CA bundle and client
certificate. A broker whose certificate another CA signed, and one whose certificate names
another host, are refused by the service and by tallimerctl: nothing reaches the partition.
Uses the fixed ports 8088 and 6060 of the service.

argv: BUILD_DIR FIXTURE_DIR (the zookeeper, mariadb and kafka_tls fixtures' env files)."""
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
from stack import Stack, alive, read_env, wait_until  # noqa: E402

METADATA = "Next Offset to consume"
SKIP = 77  # the CTest case's SKIP_RETURN_CODE


class KafkaOverTLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stack = Stack.from_fixtures(BUILD, cls.work.name, FIXTURES, kafka="kafka_tls")
        cls.stack.provision(loglevel="error")
        cls.private = os.path.join(cls.stack.keys_dir, "eprivatekey.pem")
        cls.tok = "tls" + secrets.token_hex(4)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def ctl(self, *args):
        return self.stack.ctl_text(*args)

    def count(self, chunkid):
        return self.stack.count("chunkEventTable", "chunkid", chunkid)

    def log_path(self, name):
        return os.path.join(self.work.name, name + ".log")

    def output(self, name):
        with open(self.log_path(name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_service_and_tools_over_mutual_tls(self):
        s, tok = self.stack, self.tok
        start = s.commit_start()
        proc = s.start_service(self.log_path("service"))
        try:
            self.assertTrue(wait_until(alive, 30), self.output("service"))
            # Without --brokers, produce reaches the service's brokers as the service does.
            events = os.path.join(self.work.name, "events.jsonl")
            with open(events, "w") as f:
                for i in range(3):
                    f.write(json.dumps({"chunkid": f"{tok}-c{i}", "size": 1}) + "\n")
            status, out, err = self.ctl("produce", "--file", events)
            self.assertEqual(status, 0, out + err)
            self.assertIn(f"Delivered 3 events to ReportingEvents partition 0 at offsets {start} "
                          f"to {start + 2}.", out)
            self.assertTrue(wait_until(lambda: all(self.count(f"{tok}-c{i}") == 1
                                                   for i in range(3)), 60),
                            self.output("service"))
            end = start + 3
            self.assertTrue(wait_until(lambda: s.committed() == (end, METADATA), 10),
                            s.committed())
            status, out, err = self.ctl("status", "--json", "--private", self.private)
            self.assertEqual(status, 0, out + err)
            j = json.loads(out)
            self.assertEqual((j["committed"], j["committed_metadata"], j["stored"], j["newest"],
                              j["lag"], j["service"]["answering"]),
                             (end, METADATA, end, end, 0, True), j)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), 0, self.output("service"))

        status, out, err = self.ctl("position", "--private", self.private)
        self.assertEqual(status, 0, out + err)
        self.assertIn(f'Kafka committed offset: {end} (metadata "{METADATA}")', out)
        self.assertIn(f"Store position:         {end} (consumerOffsetTable", out)
        # Moving writes the Kafka commit over TLS too.
        status, out, err = self.ctl("position", "--private", self.private, "--set", str(start))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(s.committed(), (start, METADATA))

    def handshake(self, uri, check_hostname):
        """Whether a TLS handshake with the service's files succeeds at uri."""
        certs = os.path.join(self.stack.service_dir, "certs")
        ctx = ssl.create_default_context(cafile=os.path.join(certs, "rootCAs", "SSCert.pem"))
        ctx.check_hostname = check_hostname
        ctx.load_cert_chain(os.path.join(certs, "servercert.pem"),
                            os.path.join(certs, "serverkey.pem"))
        host, port = uri.rsplit(":", 1)
        try:
            with socket.create_connection((host, int(port)), timeout=5) as raw:
                with ctx.wrap_socket(raw, server_hostname=host):
                    return True
        except (ssl.SSLError, OSError):
            return False

    def test_impostor_brokers_are_refused(self):
        s = self.stack
        # Each impostor fails for its own reason only: the rogue's chain, the other's name.
        k = s.kafka
        self.assertEqual([self.handshake(k["KAFKA_URI"], True),
                          self.handshake(k["KAFKA_ROGUE_URI"], False),
                          self.handshake(k["KAFKA_WRONGHOST_URI"], False),
                          self.handshake(k["KAFKA_WRONGHOST_URI"], True)],
                         [True, False, True, False])
        refusal = "certificate verify failed"
        try:
            for name, key in (("rogue", "KAFKA_ROGUE_URI"), ("wronghost", "KAFKA_WRONGHOST_URI")):
                with self.subTest(name):
                    s.ctl("set", "kafkauri", s.kafka[key])
                    end = s.end_offset()
                    status, out, err = self.ctl("produce", "--sample", "chunk", "--timeout", "3")
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(refusal, err)
                    # The service's consumer step fails on the handshake (after librdkafka's
                    # attempts, about 40 s); it waits for the signal and ends with status 1.
                    proc = s.start_service(self.log_path(name))
                    try:
                        self.assertTrue(wait_until(lambda: "while creating consumer" in
                                                   self.output(name), 60), self.output(name))
                        self.assertIn(refusal, self.output(name))
                    finally:
                        proc.send_signal(signal.SIGTERM)
                        self.assertEqual(proc.wait(60), 1, self.output(name))
                    self.assertEqual(s.end_offset(), end)
        finally:
            s.ctl("set", "kafkauri", s.kafka["KAFKA_URI"])


if __name__ == "__main__":
    env = read_env(os.path.join(FIXTURES, "kafka_tls", "kafka_tls.env"))
    if "KAFKA_TLS_SKIP" in env:
        print("skipped: " + env["KAFKA_TLS_SKIP"])
        sys.exit(SKIP)
    unittest.main(verbosity=2)
