"""Network faults between the service and its peers, on loopback inside a private network
namespace (this kernel has no netem qdisc):

- loss and partitions: nftables rules on a peer's port, both directions (Nft);
- delay to ZooKeeper and to the database: a relay in user space between them and the service
  (relay.py; RelayHandle);
- delay to Kafka: the development broker's own round-trip time (broker_rtt); a relay cannot serve
  Kafka, whose clients reconnect to the address the broker advertises.

The service reaches ZooKeeper and the database through their relays, so rules on a relay's port
strike the service's traffic only, while the runs' own clients (tallimerctl, the store's control
over its socket) reach the servers directly. Kafka has one port for everybody: the runs' producer
shares the service's broker faults.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PRIVATE_NETNS = "TALLIMER_PRIVATE_NETNS"
TABLE = "tallimer_faults"


def enter_private_netns():
    """Runs this script again, with the same arguments, in a network namespace of its own with
    loopback up (root only), unless it already runs in one; returns only inside it."""
    if os.environ.get(PRIVATE_NETNS):
        return
    if os.geteuid() != 0:
        sys.exit("network faults need root (a private network namespace and nftables)")
    env = dict(os.environ, **{PRIVATE_NETNS: "1"})
    cmd = ("ip link set lo up && exec /usr/bin/python3 \"$@\"")
    os.execvpe("unshare", ["unshare", "--net", "sh", "-c", cmd, "sh", *sys.argv], env)


class Nft:
    """The namespace's fault rules: one table, its rules on the output hook (loopback traffic
    passes it once each way), each rule found again by its comment."""

    def __init__(self):
        self.run(f"add table inet {TABLE}")
        self.run(f"add chain inet {TABLE} out {{ type filter hook output priority 0 ; }}")
        self.run(f"flush chain inet {TABLE} out")
        # Connection attempts per peer port, for the back-off figures.
        self.counted = set()

    @staticmethod
    def run(command):
        r = subprocess.run(["nft", *command.split()], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError(f"nft {command}: {r.stderr.decode().strip()}")
        return r.stdout.decode()

    def drop(self, port, percent, tag):
        """Drops percent (1-100) of the packets to and from port; tag names the rule."""
        match = "" if percent >= 100 else f"numgen random mod 100 < {int(percent)} "
        for way in ("dport", "sport"):
            self.run(f"add rule inet {TABLE} out tcp {way} {port} {match}drop comment "
                     f"\"{tag}-{way}\"")

    def clear(self, tag):
        """Removes the rules of tag."""
        listing = self.run(f"-a list chain inet {TABLE} out")
        for line in listing.splitlines():
            if f'comment "{tag}-' in line and "# handle" in line:
                handle = line.rsplit("# handle", 1)[1].split()[0]
                self.run(f"delete rule inet {TABLE} out handle {handle}")

    def count_connects(self, port):
        """Counts the connection attempts (SYN without ACK) to port from now on."""
        if port in self.counted:
            return
        self.run(f"add rule inet {TABLE} out tcp dport {port} tcp flags & (syn|ack) == syn "
                 f"counter comment \"syn-{port}\"")
        self.counted.add(port)

    def connects(self, port):
        """The connection attempts to port counted so far."""
        listing = self.run(f"-a list chain inet {TABLE} out")
        for line in listing.splitlines():
            if f'comment "syn-{port}"' in line:
                return int(line.split("packets", 1)[1].split()[0])
        return 0


class RelayHandle:
    """A relay (relay.py) to 127.0.0.1:target_port, started under work as NAME; port is where
    the service connects."""

    def __init__(self, work, name, target_port):
        self.control_path = os.path.join(work, f"relay-{name}.sock")
        port_file = os.path.join(work, f"relay-{name}.port")
        for path in (port_file, self.control_path):
            if os.path.exists(path):
                os.unlink(path)
        self.log = open(os.path.join(work, f"relay-{name}.log"), "ab")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "relay.py"),
                                      str(target_port), port_file, self.control_path],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"relay {name} did not start; see {self.log.name}")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def call(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            answer = json.loads(s.makefile().readline())
        if not answer.get("ok"):
            raise RuntimeError(f"relay: {line}: {answer}")
        return answer

    def set_delay(self, ms):
        self.call(f"delay {int(ms)}")

    def accepts(self):
        """The Unix times at which the relay accepted connections."""
        return self.call("accepts")["accepts"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()


class ServiceRelays:
    """The service's relays to ZooKeeper (zk) and to its database (db), started under the
    stack's work directory, with the service's "dburi" set to the database relay; env is what
    the service's environment needs for the ZooKeeper relay (Stack.start_service's extra_env)."""

    def __init__(self, stack):
        self.zk = RelayHandle(stack.work, "zk", port_of(stack.zk["ZK_URI"]))
        try:
            peer = stack.peer
            self.db = RelayHandle(stack.work, "db",
                                  int(peer["TDS_PORT"] if peer else stack.db["DB_PORT"]))
        except BaseException:
            self.zk.stop()
            raise
        self.env = {"ZK_URI": f"127.0.0.1:{self.zk.port}"}
        stack.ctl("set", "dburi", f"server=127.0.0.1,{self.db.port}" if peer
                  else f"127.0.0.1:{self.db.port}")

    def stop(self):
        for relay in (self.zk, self.db):
            relay.stop()


def broker_rtt(stack, ms):
    """Sets the stack's development broker's round-trip time (its SIGHUP reads bootstrap.rtt
    beside its address file)."""
    path = os.path.join(stack.work, "kafka", "bootstrap.rtt")
    with open(path + ".tmp", "w") as f:
        f.write(f"{int(ms)}\n")
    os.rename(path + ".tmp", path)
    os.kill(int(stack.kafka["KAFKA_BROKER_PID"]), signal.SIGHUP)


def port_of(uri):
    """The port of host:port."""
    return int(uri.rsplit(":", 1)[1])
