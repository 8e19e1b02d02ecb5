#!/usr/bin/python3
"""A local stack for tallimer: a private ZooKeeper (TLS, generated certificates), MariaDB and the
development Kafka broker on loopback, provisioned with tallimerctl the way an operator would.

Used by scripts/demo and by the end-to-end tests. Everything lives under one work directory;
nothing is written outside it except the service's private key, which only exists inside the
service's own mount namespace (a tmpfs over /etc/opt).

  stack.py demo BUILD WORK [--keep]   the whole job once: servers, provisioning, the service,
                                      sample events, the stored rows and the committed position
  stack.py up BUILD WORK       start the three servers and provision the service
  stack.py down WORK           stop the servers started by `up`
"""
import os
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
PEER_CTL = ["/usr/bin/python3", os.path.join(FIXTURES, "tds", "tdspeer.py")]


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = v
    return env


def peer_position(rows, group, topic):
    """The next offset of group on topic's partition 0 among the scripted SQL Server's
    consumerOffsetTable rows (dicts by column), or None without one."""
    got = [int(r["nextoffset"]) for r in rows
           if (r["groupid"], r["topic"], r["partitionid"]) == (group, topic, 0)]
    return got[0] if got else None


class Stack:
    """The servers' coordinates (from their fixture env files) and the service's set-up."""

    def __init__(self, build, work, zk_env, db_env, kafka_env, kafka_tls=False, peer_env=None):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        self.zk = zk_env
        self.db = db_env
        self.kafka = kafka_env
        # The broker speaks only TLS with client certificates (the kafka_tls fixture): the service
        # runs in secure mode and the stack's own clients present the service's certificate.
        self.kafka_tls = kafka_tls
        # The scripted SQL Server of the tests (tests/fixtures/tds) as the store instead of
        # MariaDB: its env file's settings; over TLS in secure mode unless it offers none.
        self.peer = peer_env
        self.service_dir = os.path.join(self.work, "service")
        self.keys_dir = os.path.join(self.work, "keys")

    # ----------------------------------------------------------------------------------------
    # Servers

    @classmethod
    def start(cls, build, work, long_sessions=False, store="mariadb"):
        """Starts ZooKeeper, the store and the development broker under work. long_sessions: the
        ensemble grants sessions of 8-20 s (a restart fits inside one). store: mariadb, or
        sqlserver for the scripted SQL Server of the tests over TLS 1.2 (in work/tdspeer)."""
        work = os.path.abspath(work)
        os.makedirs(work, exist_ok=True)
        zk_dir, db_dir, kafka_dir = (os.path.join(work, n) for n in ("zookeeper", "mariadb", "kafka"))
        subprocess.run(["/usr/bin/python3", os.path.join(FIXTURES, "zookeeper", "zkfixture.py"),
                        "start", zk_dir, "zookeeper", *(["--long"] if long_sessions else [])],
                       check=True)
        if store == "sqlserver":
            peer_dir = os.path.join(work, "tdspeer")
            subprocess.run([*PEER_CTL, "start", peer_dir, "--tls", "1.2"], check=True,
                           stdout=subprocess.DEVNULL)
        else:
            subprocess.run([os.path.join(FIXTURES, "mariadb", "mariadb_ctl.sh"), "start",
                            os.path.join(db_dir, "server"), os.path.join(db_dir, "mariadb.env")],
                           check=True)
        subprocess.run([os.path.join(FIXTURES, "kafka", "start.sh"),
                        os.path.join(build, "tools", "devbroker", "tallimer-devbroker"), kafka_dir,
                        "kafka"], check=True)
        if store == "sqlserver":
            return cls(build, work, read_env(os.path.join(zk_dir, "zookeeper.env")), {},
                       read_env(os.path.join(kafka_dir, "kafka.env")),
                       peer_env=read_env(os.path.join(peer_dir, "tdspeer.env")))
        return cls(build, work, read_env(os.path.join(zk_dir, "zookeeper.env")),
                   read_env(os.path.join(db_dir, "mariadb.env")),
                   read_env(os.path.join(kafka_dir, "kafka.env")))

    @classmethod
    def from_fixtures(cls, build, work, fixtures, kafka="kafka"):
        """The servers of the running CTest fixtures zookeeper, mariadb and kafka (or kafka_tls),
        whose env files lie under fixtures/NAME/NAME.env."""
        env = lambda name: read_env(os.path.join(fixtures, name, name + ".env"))
        return cls(build, work, env("zookeeper"), env("mariadb"), env(kafka),
                   kafka_tls=kafka == "kafka_tls")

    @staticmethod
    def stop(work):
        work = os.path.abspath(work)
        kafka_dir = os.path.join(work, "kafka")
        if os.path.exists(os.path.join(kafka_dir, "broker.pid")):
            subprocess.run([os.path.join(FIXTURES, "kafka", "stop.sh"), kafka_dir])
        db_server = os.path.join(work, "mariadb", "server")
        if os.path.isdir(db_server):
            subprocess.run([os.path.join(FIXTURES, "mariadb", "mariadb_ctl.sh"), "stop", db_server])
        peer_dir = os.path.join(work, "tdspeer")
        if os.path.isdir(peer_dir):
            subprocess.run([*PEER_CTL, "stop", peer_dir])
        zk_dir = os.path.join(work, "zookeeper")
        if os.path.isdir(zk_dir):
            subprocess.run(["/usr/bin/python3", os.path.join(FIXTURES, "zookeeper", "zkfixture.py"),
                            "stop", zk_dir])

    # ----------------------------------------------------------------------------------------
    # The service

    def service_env(self, extra=None):
        """The environment of tallimer and tallimerctl: the ensemble and its digest credential."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("KAFKA_URI", "KAFKA_SECURE_MODE", "DB_URI", "DB_USER", "DB_PASS",
                            "ZK_DIGEST_PASSWORD", "UUID")}
        env.update({
            # TLS 1.2 and later for the SQL Server driver (GnuTLS reads the file when it loads).
            "GNUTLS_SYSTEM_PRIORITY_FILE": os.path.join(REPO, "deploy", "gnutls-priority.conf"),
            "ZK_URI": self.zk["ZK_URI"],
            "ZK_DIGEST_USER": self.zk["ZK_DIGEST_USER"],
            "ZK_DIGEST_PASSWORD_FILE": self.zk["ZK_DIGEST_PASSWORD_FILE"],
        })
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def ctl_text(self, *args):
        """Runs tallimerctl as ctl does, whatever its status: (status, stdout, stderr) as text."""
        r = self.ctl(*args, check=False)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def ctl(self, *args, stdin=None, check=True):
        """Runs tallimerctl in the service's directory (where its TLS files are)."""
        r = subprocess.run([os.path.join(self.build, "tools", "tallimerctl", "tallimerctl"),
                            *args], cwd=self.service_dir, env=self.service_env(), input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and r.returncode != 0:
            raise RuntimeError(f"tallimerctl {args[0]} failed ({r.returncode}): "
                               f"{r.stderr.decode(errors='replace').strip()}")
        return r

    def provision(self, loglevel="info"):
        """Lays out the service directory and stores the service's parameters: the wrapped data
        key, the encrypted database password, the database and broker addresses."""
        shutil.rmtree(self.service_dir, ignore_errors=True)
        shutil.rmtree(self.keys_dir, ignore_errors=True)
        os.makedirs(self.service_dir)
        shutil.copytree(os.path.join(self.zk["ZK_CLIENT_DIR"], "certs"),
                        os.path.join(self.service_dir, "certs"))
        self.ctl("keygen", "--out", self.keys_dir)
        # A new data key replaces whatever the store held; db_cred is sealed anew below.
        self.ctl("wrap-key", "--public", os.path.join(self.keys_dir, "epublickey.pem"),
                 "--param", "kyrkey", "--force")
        if self.peer:
            secure = self.peer["TDS_TLS"] != "off"
            self.ctl("set", "dburi", f"server=127.0.0.1,{self.peer['TDS_PORT']}")
            self.ctl("set", "dbuser", self.peer["TDS_USER"])
            self.ctl("set", "dbsecure", "yes" if secure else "no")
            self.ctl("set", "dbclientca", self.peer["TDS_CA"] if secure else "")
            password = self.peer["TDS_PASSWORD"]
        else:
            self.ctl("set", "dburi", f"{self.db['DB_HOST']}:{self.db['DB_PORT']}")
            self.ctl("set", "dbuser", self.db["DB_USER"])
            self.ctl("set", "dbsecure", "no")
            password = self.db["DB_PASS"]
        self.ctl("set-secret", "db_cred", "--private",
                 os.path.join(self.keys_dir, "eprivatekey.pem"), stdin=password.encode())
        self.ctl("set", "kafkauri", self.kafka["KAFKA_URI"])
        self.ctl("set", "kafkasecuremode", "yes" if self.kafka_tls else "no")
        self.ctl("loglevel", loglevel)

    def service_argv(self):
        """tallimer in a private mount namespace whose /etc/opt is a tmpfs holding the private
        key at /etc/opt/dravel/kyr/certs/eprivatekey.pem; the key never lands on the host's
        file system and disappears with the process."""
        key = os.path.join(self.keys_dir, "eprivatekey.pem")
        binary = os.path.join(self.build, "src", "tallimer", "tallimer")
        script = ('set -e; mount -t tmpfs -o mode=0755,size=1m tmpfs /etc/opt; '
                  'mkdir -p /etc/opt/dravel/kyr/certs; '
                  'install -m 0600 "$1" /etc/opt/dravel/kyr/certs/eprivatekey.pem; '
                  'shift; exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", key,
                binary]

    def start_service(self, log_path, extra_env=None, wrapper=()):
        """Starts tallimer; wrapper is a command line that runs it (e.g. strace ... --)."""
        with open(log_path, "ab") as log:
            return subprocess.Popen([*wrapper, *self.service_argv()], cwd=self.service_dir,
                                    env=self.service_env(extra_env), stdout=log,
                                    stderr=subprocess.STDOUT)

    # ----------------------------------------------------------------------------------------
    # Looking at the results

    def kafka_props(self):
        """The librdkafka properties of the stack's own Kafka clients besides the brokers: with
        the TLS broker, the service's CA bundle, certificate and key."""
        if not self.kafka_tls:
            return {}
        certs = os.path.join(self.service_dir, "certs")
        return {"security.protocol": "ssl",
                "ssl.ca.location": os.path.join(certs, "rootCAs", "SSCert.pem"),
                "ssl.certificate.location": os.path.join(certs, "servercert.pem"),
                "ssl.key.location": os.path.join(certs, "serverkey.pem")}

    def kafka_flags(self):
        """kafka_props as -X NAME=VALUE arguments (kcat, tallimer-committed)."""
        return [a for k, v in self.kafka_props().items() for a in ("-X", f"{k}={v}")]

    def sql(self, query):
        """Runs a query as root over the server's socket; returns rows as lists of texts."""
        out = subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket", self.db["DB_SOCKET"],
                              "-N", "-B", "-e", query], check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE).stdout.decode()
        return [line.split("\t") for line in out.splitlines()]

    def peer_control(self, request):
        """One command to the scripted SQL Server's control port (tests/fixtures/tds)."""
        sys.path.insert(0, os.path.join(FIXTURES, "tds"))
        from tds_control import call
        answer = call(int(self.peer["TDS_CONTROL_PORT"]), request)
        if not answer.get("ok"):
            raise RuntimeError(f"peer control {request}: {answer}")
        return answer

    def peer_stop(self, kill=False):
        """Stops the scripted SQL Server (SIGKILL with kill: open transactions are lost, what
        was committed stays in its file)."""
        subprocess.run([*PEER_CTL, "stop", self.peer["TDS_DIR"], *(["--kill"] if kill else [])],
                       check=True)

    def peer_start(self):
        """Starts the scripted SQL Server again in its directory: same port, login and data."""
        subprocess.run([*PEER_CTL, "start", self.peer["TDS_DIR"], "--tls", self.peer["TDS_TLS"]],
                       check=True, stdout=subprocess.DEVNULL)
        self.peer = read_env(os.path.join(self.peer["TDS_DIR"], "tdspeer.env"))

    def peer_rows(self, table):
        """The committed rows of a table of the scripted SQL Server, as dicts by column."""
        d = self.peer_control({"cmd": "dump", "table": table})
        return [dict(zip(d["columns"], r)) for r in d["rows"]]

    def count(self, table, column, value, db="KYRReporting"):
        """The rows of db.table whose column holds value; 0 while the table does not exist or
        the database does not answer."""
        if self.peer:
            try:
                return sum(1 for r in self.peer_rows(table) if str(r.get(column)) == str(value))
            except (OSError, RuntimeError):
                return 0
        quoted = value.replace("\\", "\\\\").replace("'", "\\'")
        try:
            rows = self.sql(f"SELECT COUNT(*) FROM {db}.{table} WHERE {column} = '{quoted}'")
        except subprocess.CalledProcessError:
            return 0
        return int(rows[0][0])

    def position(self, group="tallimer", topic="ReportingEvents"):
        """The store's next offset for the group on partition 0 (consumerOffsetTable), or None
        without a row or while the database does not answer."""
        if self.peer:
            try:
                return peer_position(self.peer_rows("consumerOffsetTable"), group, topic)
            except (OSError, RuntimeError):
                return None
        try:
            rows = self.sql(f"SELECT nextoffset FROM KYRReporting.consumerOffsetTable WHERE "
                            f"groupid = '{group}' AND topic = '{topic}' AND partitionid = 0")
        except subprocess.CalledProcessError:
            return None
        return int(rows[0][0]) if rows else None

    def committed(self, group="tallimer", topic="ReportingEvents"):
        """The committed offset and metadata of the group for partition 0."""
        out = subprocess.run([os.path.join(self.build, "tools", "committed", "tallimer-committed"),
                              self.kafka["KAFKA_URI"], group, topic, *self.kafka_flags()],
                             check=True,
                             stdout=subprocess.PIPE).stdout.decode().rstrip("\n")
        offset, metadata = out.split("\t", 1)
        return int(offset), metadata

    def end_offset(self, topic="ReportingEvents"):
        """The partition's next offset to be written."""
        from confluent_kafka import Consumer, TopicPartition
        c = Consumer({"bootstrap.servers": self.kafka["KAFKA_URI"], "group.id": "tallimer-probe",
                      **self.kafka_props()})
        try:
            return c.get_watermark_offsets(TopicPartition(topic, 0), timeout=10)[1]
        finally:
            c.close()

    def commit_start(self, offset=None, group="tallimer", topic="ReportingEvents"):
        """Commits a start position for the group (the partition's end by default), so that a
        first start of the service reads everything produced from now on."""
        from confluent_kafka import Consumer, TopicPartition
        c = Consumer({"bootstrap.servers": self.kafka["KAFKA_URI"], "group.id": group,
                      "enable.auto.commit": False, **self.kafka_props()})
        try:
            if offset is None:
                offset = self.end_offset(topic)
            c.commit(offsets=[TopicPartition(topic, 0, offset)], asynchronous=False)
        finally:
            c.close()
        # The service starts at the greater of the Kafka commit and the store's position: a row
        # left by an earlier run on this database must not move the start past this one.
        if self.peer:
            return offset  # the scripted server starts empty (reset it before)
        try:
            self.sql("UPDATE KYRReporting.consumerOffsetTable SET nextoffset = "
                     f"{int(offset)} WHERE groupid = '{group}' AND topic = '{topic}' "
                     "AND partitionid = 0")
        except subprocess.CalledProcessError:
            pass  # no table yet: the first start makes it, without a row
        return offset

    def produce(self, messages, topic="ReportingEvents", compression=None):
        """Produces each message (bytes, no newline inside) to partition 0 with kcat, compressed
        with compression (gzip, snappy, lz4, zstd) when given."""
        data = b"\n".join(messages) + b"\n"
        extra = ["-z", compression] if compression else []
        subprocess.run(["kcat", "-P", "-b", self.kafka["KAFKA_URI"], "-t", topic, "-p", "0",
                        "-X", "message.max.bytes=1000000", *self.kafka_flags(), *extra],
                       input=data, check=True)


class PositionPoller:
    """Reads the store's position (as Stack.position) over one open client session, so that a
    read takes about a millisecond instead of a process start."""

    def __init__(self, stack, group="tallimer", topic="ReportingEvents"):
        self.key = (group, topic)
        if stack.peer:
            # The scripted SQL Server: its control channel, one connection for every read.
            import socket
            self.proc = None
            self.conn = socket.create_connection(
                ("127.0.0.1", int(stack.peer["TDS_CONTROL_PORT"])), timeout=30)
            self.file = self.conn.makefile("rwb")
            return
        self.query = (f"SELECT COALESCE(MAX(nextoffset), -1) FROM KYRReporting.consumerOffsetTable "
                      f"WHERE groupid = '{group}' AND topic = '{topic}' AND partitionid = 0;\n"
                      ).encode()
        self.proc = subprocess.Popen(["mariadb", "--no-defaults", "-uroot", "--socket",
                                      stack.db["DB_SOCKET"], "-N", "-B", "--unbuffered"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def read(self):
        if self.proc is None:
            return self.read_peer()
        self.proc.stdin.write(self.query)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the position reader's client session ended")
        value = int(line)
        return None if value < 0 else value

    def read_peer(self):
        import json
        self.file.write(b'{"cmd":"dump","table":"consumerOffsetTable"}\n')
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise RuntimeError("the position reader's control connection ended")
        d = json.loads(line)
        if not d.get("ok"):
            return None  # no table yet
        return peer_position([dict(zip(d["columns"], r)) for r in d["rows"]], *self.key)

    def close(self):
        if self.proc is None:
            self.file.close()
            self.conn.close()
            return
        self.proc.stdin.close()
        self.proc.wait(10)


def alive(port=8088):
    """True when the service's liveness probe answers 200."""
    import urllib.request
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/tallimer/isalive",
                                     method="POST", data=b"")
        with urllib.request.urlopen(req, timeout=2) as r:
            return r.status == 200 and r.read() == b""
    except OSError:
        return False


def scrape(port=8088):
    """GET /metrics over a plain socket: (status, content type, body text)."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in lines[1:])}
    return int(lines[0].split()[1]), headers.get("content-type"), body.decode()


def samples(text):
    """The samples of an exposition text: {'name{labels}': value}, labels as written."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


def wait_until(predicate, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def demo(build, work, keep):
    """The README's main job: the whole service from a produced event to a stored row."""
    import signal

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    service = None
    try:
        print("== starting ZooKeeper (TLS), MariaDB and the development Kafka broker on loopback")
        stack = Stack.start(build, work)
        print("== provisioning: RSA key pair, wrapped data key, encrypted DB password, parameters")
        stack.provision(loglevel="debug")
        start = stack.commit_start()
        print(f"== committed start position {start} for the group tallimer")
        log_path = os.path.join(stack.work, "tallimer.log")
        service = stack.start_service(log_path)
        if not wait_until(alive, 20):
            raise SystemExit("tallimer did not answer its liveness probe; see " + log_path)
        print("== tallimer is up (liveness probe answers 200); producing sample events")
        out = stack.ctl("produce", "--brokers", stack.kafka["KAFKA_URI"], "--sample", "all",
                        "--count", "3")
        print(out.stdout.decode().strip())
        tables = ("chunkEventTable", "fileEventTable", "fileChunkInfoTable", "metadataEventTable",
                  "jobEventTable")

        def counts():
            try:
                return {t: int(stack.sql(f"SELECT COUNT(*) FROM KYRReporting.{t}")[0][0])
                        for t in tables}
            except subprocess.CalledProcessError:
                return None

        def all_stored():
            c = counts()
            return c if c and all(c[t] > 0 for t in tables) else None
        wait_until(all_stored, 30)
        for t in tables:
            rows = stack.sql(f"SELECT * FROM KYRReporting.{t} LIMIT 5")
            total = int(stack.sql(f"SELECT COUNT(*) FROM KYRReporting.{t}")[0][0])
            print(f"\n== {t}: {len(rows)} of {total} rows")
            for row in rows:
                print("  " + " | ".join(row))
        time.sleep(1.5)  # the offset manager commits once per second
        offset, metadata = stack.committed()
        print(f"\n== committed position of the group tallimer: {offset} ({metadata!r})")
        print("== both positions, as tallimerctl position shows them:")
        shown = stack.ctl("position", "--private", os.path.join(stack.keys_dir, "eprivatekey.pem"))
        print(shown.stdout.decode().rstrip())
        with open(log_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        print(f"== the service's last log lines (level debug; {len(lines)} in all):")
        for line in lines[-5:]:
            print("  " + line)
        if keep:
            print("== running; press Ctrl-C to stop everything")
            service.wait()
    except KeyboardInterrupt:
        print("\n== interrupted")
    finally:
        if service and service.poll() is None:
            service.send_signal(signal.SIGTERM)
            try:
                print(f"== tallimer exited with status {service.wait(30)}")
            except subprocess.TimeoutExpired:
                service.kill()
        Stack.stop(work)
        shutil.rmtree(os.path.join(os.path.abspath(work), "keys"), ignore_errors=True)
        print("== stopped everything; the private key is gone")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "demo":
        demo(sys.argv[2], sys.argv[3], "--keep" in sys.argv)
    elif len(sys.argv) >= 4 and sys.argv[1] == "up":
        stack = Stack.start(sys.argv[2], sys.argv[3])
        stack.provision()
        print(f"stack up in {stack.work}")
    elif len(sys.argv) >= 3 and sys.argv[1] == "down":
        Stack.stop(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
