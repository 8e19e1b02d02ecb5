#!/usr/bin/python3
"""How long the service takes to stop, and to start, while one of its peers hangs or is cut off.

  stopbound.py BUILD [--work DIR] [--store {mariadb,sqlserver,both}] [--only {stop,start}]

The stop bound: the service consumes while events are produced in the background; one peer
behaviour strikes (ZooKeeper or the database stopped with SIGSTOP or cut off by nftables, the
broker down or cut off, the scripted SQL Server holding a COMMIT or an INSERT back); 2 s later
SIGTERM goes and the time until the process exits is taken. Every row must end within 15 s with
exit status 0.

Start-up against a hung peer: the service is started with the behaviour already in force, and
the time is taken until its start-up has finished (the receive task runs: the thread
"mq-receive" exists) or it exits, 120 s at most. A signal during start-up waits for start-up to
finish, so this is how long a stop can take in that state. These rows are reported only.

Each behaviour is undone after its row and the stack is checked before the next one. The
service reaches ZooKeeper and the database through relays (netfaults.RelayHandle), so rules on
a relay's port cut the service only; the broker has one port for everybody.

Runs as root and again inside a network namespace of its own, where the daemon's fixed ports
are private to the run. Exit status 0 only when every stop row ended within 15 s with status 0.
"""
import argparse
import os
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "zookeeper"))
import netfaults  # noqa: E402
from events import Stream  # noqa: E402
from harness import Harness  # noqa: E402
from stack import Stack, alive, daemon_ports, wait_until  # noqa: E402
from zkfixture import srvr  # noqa: E402

STOP_BOUND = 15  # seconds from SIGTERM to exit
STRUCK = 2  # seconds the behaviour is in force before SIGTERM
STOP_WAIT = 60  # a stop still running after this is killed and shown as "hung"
START_CAP = 120  # seconds a start-up is watched


class Bench:
    """One stack with the service's relays and the run's nftables rules."""

    def __init__(self, build, work, store):
        self.stack = Stack.start(build, work, store=store)
        self.nft = netfaults.Nft()
        self.relays = None
        self.h = Harness(self.stack)
        try:
            self.stack.provision(loglevel="info")
            self.relays = netfaults.ServiceRelays(self.stack)
            self.zk_relay, self.db_relay = self.relays.zk, self.relays.db
            self.h.extra_env = self.relays.env
        except BaseException:
            self.close()
            raise

    def close(self):
        self.h.stop_all()
        if self.relays:
            self.relays.stop()
        Stack.stop(self.stack.work)

    def zk_pid(self):
        with open(os.path.join(self.stack.zk["ZK_DIR"], "server.pid")) as f:
            return int(f.read())

    def broker_pid(self):
        return int(self.stack.kafka["KAFKA_BROKER_PID"])

    def broker_port(self):
        return netfaults.port_of(self.stack.kafka["KAFKA_URI"])

    def healthy(self, seconds=90):
        """Waits until ZooKeeper, the store and the broker answer; what does not, else ""."""
        stack = self.stack

        def broker():
            try:
                stack.end_offset()
                return True
            except Exception:  # the client's KafkaException while the broker does not answer
                return False

        def store():
            try:
                if stack.peer:
                    stack.peer_control({"cmd": "ping"})
                else:
                    stack.sql("SELECT 1")
                return True
            except Exception:  # refused or not answering
                return False

        checks = {"ZooKeeper": lambda: "Mode:" in srvr(int(stack.zk["ZK_PLAIN_PORT"])),
                  "store": store, "broker": broker}
        wait_until(lambda: all(c() for c in checks.values()), seconds, step=1)
        return ", ".join(name for name, c in checks.items() if not c())


class Producer:
    """Produces a stream's events to partition 0 in the background, about 2,000 a second, never
    blocking on a broker that does not answer (what it cannot deliver in 5 s is dropped)."""

    def __init__(self, stack):
        from confluent_kafka import Producer as KafkaProducer
        self.client = KafkaProducer({"bootstrap.servers": stack.kafka["KAFKA_URI"],
                                     "message.timeout.ms": 5000, "linger.ms": 5, "log_level": 0,
                                     **stack.kafka_props()})
        self.stream = Stream(1 << 20)
        self.sent = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, name="producer", daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set() and self.sent < self.stream.n:
            for value in self.stream.messages(self.sent, self.sent + 200):
                try:
                    self.client.produce("ReportingEvents", value, partition=0)
                except BufferError:
                    break
                self.sent += 1
            self.client.poll(0)
            self.stop_flag.wait(0.1)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        self.client.flush(6)


# The peer behaviours: each applies itself to a Bench and returns what undoes it.

def zookeeper_hung(b):
    pid = b.zk_pid()
    os.kill(pid, signal.SIGSTOP)
    return lambda: os.kill(pid, signal.SIGCONT)


def zookeeper_partitioned(b):
    b.nft.drop(b.zk_relay.port, 100, "zookeeper")
    return lambda: b.nft.clear("zookeeper")


def database_hung(b):
    b.stack.store.freeze()
    return b.stack.store.thaw


def database_partitioned(b):
    b.nft.drop(b.db_relay.port, 100, "db")
    return lambda: b.nft.clear("db")


def broker_down(b):
    os.kill(b.broker_pid(), signal.SIGUSR1)
    return lambda: os.kill(b.broker_pid(), signal.SIGUSR2)


def broker_partitioned(b):
    b.nft.drop(b.broker_port(), 100, "broker")
    return lambda: b.nft.clear("broker")


def peer_stall(wait=True, **fault):
    """The scripted SQL Server holds back the first request that fault matches, 60 s; with
    wait, the behaviour waits (10 s at most) until a save has met it."""
    def apply(b):
        peer = b.stack.store
        peer.control({"cmd": "fault", "kind": "stall", "seconds": 60, **fault})
        if wait and not wait_until(lambda: not peer.faults_pending(), 10, step=0.05):
            print(f"  (the stall {fault} found no request to hold in 10 s)")
        return lambda: peer.control({"cmd": "clear"})
    return apply


# The stop rows: (behaviour, fault) per store.
STOP_ROWS = {
    "mariadb": [("ZooKeeper hung (SIGSTOP)", zookeeper_hung),
                ("ZooKeeper partitioned", zookeeper_partitioned),
                ("MariaDB hung mid-batch (SIGSTOP)", database_hung),
                ("MariaDB partitioned", database_partitioned),
                ("broker down (SIGUSR1)", broker_down),
                ("broker partitioned", broker_partitioned)],
    "sqlserver": [("SQL Server stalled on COMMIT", peer_stall(on="commit")),
                  ("SQL Server stalled on an INSERT", peer_stall(on="next", match="INSERT")),
                  ("SQL Server partitioned", database_partitioned)]}

# The start rows: (behaviour, fault, the start-up step that waits and its bound in the code).
ZOOKEEPER_STEP = ("key initialisation: 3 attempts 60 s apart; opening the ZooKeeper session "
                  "takes ~15 s (3 tries of 2 s, 3 s pauses) per use and per log line while the "
                  "log level is unread: ~2 min per attempt, exit status 1 after ~6 min")
BROKER_STEP = "NewConsumer: 3 client attempts of 10 s at most, 3 s pause after each (~39 s)"
START_ROWS = {
    "mariadb": [("ZooKeeper hung (SIGSTOP)", zookeeper_hung, ZOOKEEPER_STEP),
                ("ZooKeeper partitioned", zookeeper_partitioned, ZOOKEEPER_STEP),
                ("MariaDB hung (SIGSTOP)", database_hung,
                 "store Init: connect and handshake timeout 10 s"),
                ("MariaDB partitioned", database_partitioned,
                 "store Init: connect and handshake timeout 10 s"),
                ("broker down (SIGUSR1)", broker_down, BROKER_STEP),
                ("broker partitioned", broker_partitioned, BROKER_STEP)],
    "sqlserver": [("SQL Server stalled at login", peer_stall(wait=False, on="login"),
                   "store Init: login timeout 15 s"),
                  ("SQL Server partitioned", database_partitioned,
                   "store Init: login timeout 15 s")]}


def threads_dump(path):
    """Saves the daemon's thread stacks (its diagnostic listener) to path; whether it could."""
    import urllib.request
    try:
        with urllib.request.urlopen("http://127.0.0.1:6060/debug/pprof/threads", timeout=10) as r:
            body = r.read()
    except OSError:
        return False
    with open(path, "wb") as f:
        f.write(body)
    return True


def last_lines(run, n=3):
    return [line[:300] for line in run.output().splitlines()[-n:]]


def stop_row(b, name, what, fault):
    """The stop bound while serving with fault in force: (what, seconds, exit status, within)."""
    b.stack.commit_start()
    run = b.h.run(name)
    run.start(consuming=True)
    producer = Producer(b.stack)
    time.sleep(1)  # a batch in flight
    undo = fault(b)
    try:
        time.sleep(STRUCK)
        dump = os.path.join(b.stack.work, name + "-threads.txt")
        timer = threading.Timer(STOP_BOUND, threads_dump, (dump,))
        t0 = time.monotonic()
        timer.start()
        status = run.stop(timeout=STOP_WAIT)
        took = time.monotonic() - t0
        timer.cancel()
    finally:
        undo()
        producer.stop()
    within = took <= STOP_BOUND and status == 0
    print(f"  {what}: exit status {status} after {took:.1f} s")
    if not within:
        if os.path.exists(dump):
            print(f"    thread stacks at {STOP_BOUND} s: {dump}")
        print("    last lines:")
        for line in last_lines(run):
            print(f"    {line}")
    return what, took, status, within


def startup_done(run):
    """True once the daemon's receive task runs (Handle, the last start-up step, returned)."""
    try:
        tasks = os.listdir(f"/proc/{run.proc.pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{run.proc.pid}/task/{tid}/comm") as f:
                if f.read().strip() == "mq-receive":
                    return True
        except OSError:
            pass
    return False


def start_row(b, name, what, fault, step):
    """A start with fault in force: (what, probe answered after, outcome, seconds, the step
    that waits, the stop after the behaviour was undone)."""
    b.stack.commit_start()
    undo = fault(b)
    try:
        run = b.h.run(name)
        run.proc = b.stack.start_service(run.log, extra_env=b.h.extra_env)
        b.h.started.append(run.proc)
        t0, probe, outcome, took = time.monotonic(), None, None, None
        while time.monotonic() - t0 < START_CAP:
            if probe is None and alive():
                probe = time.monotonic() - t0
            if run.proc.poll() is not None:
                outcome, took = f"exited, status {run.proc.returncode}", time.monotonic() - t0
                break
            if startup_done(run):
                outcome, took = "start-up finished", time.monotonic() - t0
                break
            time.sleep(0.2)
        if outcome is None:
            outcome = f"no bound seen in {START_CAP} s"
            threads_dump(os.path.join(b.stack.work, name + "-threads.txt"))
        lines = last_lines(run)
    finally:
        undo()
    # With the peer back the start-up goes on; the signal waits for its end.
    if run.proc.poll() is None:
        t1 = time.monotonic()
        status = run.stop(timeout=START_CAP)
        stopped = f"stopped once undone: status {status} after {time.monotonic() - t1:.1f} s"
    else:
        stopped = ""
    at = f" after {took:.1f} s" if took is not None else ""
    shown = f"after {probe:.1f} s" if probe is not None else "never"
    print(f"  {what}: {outcome}{at}; probe 200 {shown}" + (f"; {stopped}" if stopped else ""))
    for line in lines:
        print(f"    {line}")
    return what, probe, outcome, took, step, stopped


def run_store(build, work, store, parts):
    """The rows of one store; (stop rows, start rows)."""
    b = Bench(build, os.path.join(work, store), store)
    stops, starts = [], []
    try:
        if "stop" in parts:
            print(f"\n== the stop bound while serving ({store})")
            for i, (what, fault) in enumerate(STOP_ROWS[store]):
                stops.append(stop_row(b, f"stop-{i}", what, fault))
                if sick := b.healthy():
                    raise SystemExit(f"after {what!r}: {sick} did not come back")
        if "start" in parts:
            print(f"\n== start-up against a hung peer ({store})")
            for i, (what, fault, step) in enumerate(START_ROWS[store]):
                starts.append(start_row(b, f"start-{i}", what, fault, step))
                if sick := b.healthy():
                    raise SystemExit(f"after {what!r}: {sick} did not come back")
    finally:
        b.close()
    return stops, starts


def print_tables(stops, starts):
    if stops:
        print(f"\n== seconds from SIGTERM to exit, while serving (bound {STOP_BOUND} s)")
        print(f"  {'behaviour':36} {'seconds':>8} {'status':>7}  within {STOP_BOUND} s")
        for what, took, status, within in stops:
            print(f"  {what:36} {took:8.1f} {str(status):>7}  {'yes' if within else 'no'}")
    if starts:
        print(f"\n== start-up with the behaviour in force (watched {START_CAP} s)")
        print(f"  {'behaviour':30} {'probe 200':>9}  outcome")
        for what, probe, outcome, took, step, stopped in starts:
            at = f" after {took:.1f} s" if took is not None else ""
            shown = f"{probe:.1f} s" if probe is not None else "never"
            print(f"  {what:30} {shown:>9}  {outcome}{at}" + (f"; {stopped}" if stopped else ""))
            print(f"  {'':30} {'':>9}  waits in {step}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--work")
    ap.add_argument("--store", choices=["mariadb", "sqlserver", "both"], default="both")
    ap.add_argument("--only", choices=["stop", "start"])
    a = ap.parse_args()
    netfaults.enter_private_netns()
    daemon_ports()
    work = os.path.abspath(a.work or tempfile.mkdtemp(prefix="tallimer-stopbound."))
    parts = [a.only] if a.only else ["stop", "start"]
    stores = ["mariadb", "sqlserver"] if a.store == "both" else [a.store]
    stops, starts = [], []
    for store in stores:
        s, t = run_store(a.build, work, store, parts)
        stops += s
        starts += t
    print_tables(stops, starts)
    sys.exit(0 if all(within for *_, within in stops) else 1)


if __name__ == "__main__":
    main()
