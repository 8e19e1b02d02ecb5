#!/usr/bin/python3
"""A local stack for tallimer: a private ZooKeeper (TLS, generated certificates), MariaDB and the
development Kafka broker on loopback, provisioned with tallimerctl the way an operator would.

Used by scripts/demo, the end-to-end tests, the fault runs and the benchmarks; the store's
control and the /proc readers are in stackctl.py. Everything lives under one work directory;
nothing is written outside it except the service's private key, which only exists inside the
service's own mount namespace (a tmpfs over /etc/opt), and the lock on the daemon's ports
(daemon_ports).

  stack.py demo BUILD WORK [--keep]   the whole job once: servers, provisioning, the service,
                                      sample events, the stored rows and the committed position
  stack.py up BUILD WORK       start the three servers and provision the service
  stack.py down WORK           stop the servers started by `up`
"""
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import time

from stackctl import FIXTURES, PEER_CTL, REPO, MariaDB, TdsPeer, read_env, wait_until

# The daemon's listener ports, fixed by the product (src/tallimer/names.h).
SERVICE_PORTS = (8088, 6060)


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
        # The store the service writes to: MariaDB, or the scripted SQL Server of the tests
        # (tests/fixtures/tds) when peer_env gives its settings (over TLS in secure mode unless
        # it offers none).
        self.store = TdsPeer(peer_env) if peer_env else MariaDB(db_env)
        self.service_dir = os.path.join(self.work, "service")
        self.keys_dir = os.path.join(self.work, "keys")

    @property
    def peer(self):
        """The scripted SQL Server's settings when it is the store, else None."""
        return self.store.env if isinstance(self.store, TdsPeer) else None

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
        """Starts tallimer, once this process holds the daemon's ports (daemon_ports); wrapper is
        a command line that runs it (e.g. strace ... --)."""
        daemon_ports()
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

    # The store (stackctl.py), for the callers that know the stack only.

    def sql(self, query):
        """Runs a query on the MariaDB store as root; rows as lists of texts."""
        return self.store.sql(query)

    def peer_control(self, request):
        """One command to the scripted SQL Server's control port."""
        return self.store.control(request)

    def peer_stop(self, kill=False):
        self.store.stop(kill)

    def peer_start(self):
        self.store.start()

    def peer_rows(self, table):
        return self.store.rows(table)

    def count(self, table, column, value):
        """The rows of KYRReporting.table whose column holds value (0 while there is no table
        or the store does not answer)."""
        return self.store.count(table, column, value)

    def position(self, group="tallimer", topic="ReportingEvents"):
        """The store's next offset for the group on partition 0, or None."""
        return self.store.position(group, topic)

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
        self.store.set_position(offset, group, topic)
        return offset

    def produce(self, messages, topic="ReportingEvents", compression=None):
        """Produces each message (bytes, no newline inside) to partition 0 with kcat, compressed
        with compression (gzip, snappy, lz4, zstd) when given."""
        data = b"\n".join(messages) + b"\n"
        extra = ["-z", compression] if compression else []
        subprocess.run(["kcat", "-P", "-b", self.kafka["KAFKA_URI"], "-t", topic, "-p", "0",
                        "-X", "message.max.bytes=1000000", *self.kafka_flags(), *extra],
                       input=data, check=True)


# The daemon's listener ports are fixed, so one daemon at a time per network namespace. Every
# runner that starts one (the CTest tests, tests/faults/faults.py, bench/service/*.py, the demo)
# first takes daemon_ports(): a lock on a file named after the network namespace, held until its
# process ends (the kernel drops it with the process, also after kill -9). Runners so wait for
# each other, across build trees and CTest runs, as root or not; a runner in a network namespace
# of its own has ports, and so a lock, of its own. CTest declares the same lock as the test
# resource tallimer_ports (cmake/Testing.cmake) so that one run does not start such tests
# together.
_ports_lock = None


def ports_lock_path():
    """The lock file of this network namespace's daemon ports."""
    where = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"
    return os.path.join(where, f"tallimer-ports.{os.stat('/proc/self/ns/net').st_ino}.lock")


def port_taken(port):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def daemon_ports(seconds=None):
    """Takes this namespace's daemon ports for the rest of this process: waits for the lock
    (seconds at most; None: as long as it takes), then for the ports to be free of a daemon
    started without it (an installed service, an older tree). Raises SystemExit when seconds
    pass. Once held, returns at once."""
    global _ports_lock
    if _ports_lock is not None:
        return
    deadline = None if seconds is None else time.monotonic() + seconds
    path = ports_lock_path()
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        os.fchmod(fd, 0o666)  # another user's runner must open it too
    except OSError:
        pass
    said = False
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            pass
        if deadline is not None and time.monotonic() > deadline:
            os.close(fd)
            raise SystemExit(f"ports {SERVICE_PORTS} are still held by another run ({path})")
        if not said:
            with open(path) as f:
                holder = f.read().strip() or "unknown"
            print(f"== the daemon's ports are held by another run ({holder}); waiting",
                  file=sys.stderr, flush=True)
            said = True
        time.sleep(1)
    os.ftruncate(fd, 0)
    os.write(fd, f"pid {os.getpid()}: {' '.join(sys.argv)}\n".encode())
    _ports_lock = fd
    said = False
    while any(port_taken(p) for p in SERVICE_PORTS):
        if deadline is not None and time.monotonic() > deadline:
            raise SystemExit(f"ports {SERVICE_PORTS} are taken by a process outside the lock")
        if not said:
            print(f"== ports {SERVICE_PORTS} are taken by a process outside the lock; waiting",
                  file=sys.stderr, flush=True)
            said = True
        time.sleep(1)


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
