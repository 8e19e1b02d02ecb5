#!/usr/bin/python3
"""Fault runs against the real service on a private loopback stack. Each run is bounded in time
and prints its figures: events produced, stored, duplicated and lost, faults injected.

  faults.py [--work DIR] BUILD [scenario ...]

Scenarios: outage (database stopped 30 s during 20,000 events), kill9 (the service killed with
kill -9 ten times while 20,000 events are being stored, restarted each time), dbkill (the
database killed with kill -9 and restarted five times while 20,000 events are being stored; no
file event is ever seen partly stored), zookeeper (ensemble restarted within and beyond the
session timeout), broker (the Kafka broker taken down and up), readonly (the database read-only
10 s while 4,000 events arrive), sigterm (SIGTERM while a save waits out a database outage).

Every scenario expects every event stored exactly once: nothing lost, nothing duplicated.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
from events import Stream  # noqa: E402
from stack import FIXTURES, PositionPoller, Stack, alive, wait_until  # noqa: E402

WINDOW = 5000  # events per produce window, about 1.3 MiB: the development broker keeps 5 MiB


class Run:
    def __init__(self, stack, name):
        self.stack = stack
        self.name = name
        self.log = os.path.join(stack.work, name + ".log")
        self.proc = None
        self.exits = []

    def start(self, consuming=False):
        """Starts the service; with consuming, returns once it has stored a marker event (the
        probe answers long before the store and the consumer are up)."""
        self.proc = self.stack.start_service(self.log)
        if not wait_until(self.alive, 30):
            raise SystemExit(f"{self.name}: the service did not come up; see {self.log}")
        if consuming:
            marker = Stream(1)
            self.stack.produce(marker.messages(0, 1))
            if not wait_until(lambda: marker.complete(self.stack), 60, step=0.2):
                raise SystemExit(f"{self.name}: the service stored nothing; see {self.log}")

    def alive(self):
        return alive()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.exits.append(self.proc.wait(timeout))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.exits.append("hung")
        return self.exits[-1] if self.exits else None

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")


def feed(stack, stream):
    """Produces the stream window by window; the next window goes once the store's position has
    reached the end of the last one."""
    for start in range(0, stream.n, WINDOW):
        stack.produce(stream.messages(start, start + WINDOW))
        end = stack.end_offset()
        while (stack.position() or 0) < end:
            time.sleep(0.1)


def faults_mid_window(stack, stream, windows, inject):
    """Produces the stream in windows; in each, once the store's position shows that the first
    batch of the window is stored, waits 0 to 20 ms and calls inject(), then waits until the
    window is stored. Returns (window start, position just before the fault, window end) per
    window."""
    size = -(-stream.n // windows)
    poller = PositionPoller(stack)
    rng = random.Random()
    seen = []
    try:
        for first in range(0, stream.n, size):
            start = stack.end_offset()
            stack.produce(stream.messages(first, first + size))
            end = stack.end_offset()
            wait_until(lambda: (poller.read() or 0) > start, 120, step=0.001)
            time.sleep(rng.uniform(0, 0.02))
            seen.append((start, poller.read(), end))
            inject()
            poller.close()
            poller = None
            while (stack.position() or 0) < end:
                time.sleep(0.1)
            poller = PositionPoller(stack)
    finally:
        if poller:
            poller.close()
    return seen


def landed(seen):
    """How many faults struck with their window partly stored, and how much of it was."""
    mid = [f"{at - start}/{end - start}" for start, at, end in seen if start < at < end]
    return (f"{len(mid)} of {len(seen)} faults struck a partly stored window (events stored "
            f"before the fault: {', '.join(mid)})")


def finish(stack, stream, run, name, seconds, extra=""):
    ok = wait_until(lambda: stream.complete(stack), seconds, step=1)
    table, lost, dup = stream.report(stack)
    print(f"\n== {name}: {stream.n} events produced; {'complete' if ok else 'INCOMPLETE'}"
          f"; lost {lost}, duplicated {dup}{extra}")
    print(table)
    return lost == 0 and dup == 0


def db_ctl(stack, what):
    subprocess.run([os.path.join(FIXTURES, "mariadb", "mariadb_ctl.sh"), what,
                    stack.db["DB_DIR"]], check=True, stdout=subprocess.DEVNULL)


def flowing(stack, name, events, chunks_first):
    """Starts a consuming run and a feeder of a stream of events; returns once chunks_first chunk
    events are stored, so that a fault lands while events flow."""
    stream = Stream(events)
    stack.commit_start()
    run = Run(stack, name)
    run.start(consuming=True)
    feeder = threading.Thread(target=feed, args=(stack, stream))
    feeder.start()
    wait_until(lambda: stream.stored(stack)["chunkEventTable"][0] > chunks_first, 120, step=0.5)
    return stream, run, feeder


def outage(stack):
    stream, run, feeder = flowing(stack, "outage", 20000, 1000)
    t0 = time.monotonic()
    db_ctl(stack, "down")
    alive_during = wait_until(lambda: run.alive(), 5)
    time.sleep(30)
    db_ctl(stack, "up")
    down = time.monotonic() - t0
    feeder.join()
    ok = finish(stack, stream, run, "database outage", 300,
                f"; database down {down:.1f} s; liveness during outage "
                f"{'200' if alive_during else 'NO ANSWER'}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok


def kill9(stack):
    stream = Stream(20000)
    stack.commit_start()
    run = Run(stack, "kill9")
    run.start(consuming=True)

    def kill():
        run.stop(signal.SIGKILL)
        run.start()
    seen = faults_mid_window(stack, stream, 10, kill)
    ok = finish(stack, stream, run, "kill -9 of the service in 10 windows", 300,
                "; " + landed(seen))
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok


def partial_files(stack, stream):
    """File events of the stream whose chunk rows and file row are not stored together, in one
    statement (one consistent snapshot); None while the database does not answer."""
    like = f"'f{stream.run}-%'"
    try:
        rows = stack.sql(
            f"SELECT COUNT(*), COALESCE(SUM(chunks <> 2 * files), 0) FROM (SELECT fileid, "
            f"SUM(t = 'f') files, SUM(t = 'c') chunks FROM (SELECT fileid, 'f' t FROM "
            f"KYRReporting.fileEventTable WHERE fileid LIKE {like} UNION ALL SELECT fileid, 'c' "
            f"FROM KYRReporting.fileChunkInfoTable WHERE fileid LIKE {like}) u GROUP BY fileid) g")
    except subprocess.CalledProcessError:
        return None
    return int(rows[0][0]), int(rows[0][1])


def dbkill(stack):
    """The database killed with kill -9 (uncommitted transactions rolled back by its recovery)
    and restarted after 2 s, in each of five windows; the stored file events are looked at every
    0.1 s meanwhile, as one snapshot each."""
    stream = Stream(20000)
    stack.commit_start()
    run = Run(stack, "dbkill")
    run.start(consuming=True)
    snapshots, partial, done = [], [], threading.Event()

    def watch():
        while not done.is_set():
            got = partial_files(stack, stream)
            if got is not None:
                snapshots.append(got[0])
                if got[1]:
                    partial.append(got)
            time.sleep(0.1)
    watcher = threading.Thread(target=watch)
    watcher.start()

    def kill():
        with open(os.path.join(stack.db["DB_DIR"], "mariadbd.pid")) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, step=0.05)
        os.remove(os.path.join(stack.db["DB_DIR"], "mariadbd.pid"))
        time.sleep(2)
        db_ctl(stack, "up")
    try:
        seen = faults_mid_window(stack, stream, 5, kill)
        ok = finish(stack, stream, run, "database killed and restarted in 5 windows", 300,
                    "; " + landed(seen))
    finally:
        done.set()
        watcher.join()
    print(f"  snapshots of the file events: {len(snapshots)} (up to {max(snapshots, default=0)} "
          f"files stored), with a file event partly stored: {len(partial)}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and not partial and len(snapshots) > 0


def zookeeper(stack):
    ctl = [sys.executable, os.path.join(FIXTURES, "zookeeper", "zkfixture.py")]
    zk_dir = stack.zk["ZK_DIR"]
    stream = Stream(3100)
    stack.commit_start()
    run = Run(stack, "zookeeper")
    run.start(consuming=True)
    stack.produce(stream.messages(0, 1000))
    t0 = time.monotonic()
    subprocess.run([*ctl, "stop", zk_dir], check=True)
    subprocess.run([*ctl, "restart", zk_dir], check=True)
    within = time.monotonic() - t0
    stack.produce(stream.messages(1000, 2000))
    t1 = time.monotonic()
    subprocess.run([*ctl, "stop", zk_dir], check=True)
    time.sleep(25)  # beyond the longest session timeout the ensemble allows
    subprocess.run([*ctl, "restart", zk_dir], check=True)
    beyond = time.monotonic() - t1
    stack.produce(stream.messages(2000, 3000))
    # The level still follows its node: debug lines appear once it says debug.
    stack.ctl("loglevel", "debug")
    i = 3000
    while i < 3100 and "msg=\"***Tallimer***" not in run.output():
        stack.produce(stream.messages(i, i + 1))
        i += 1
        time.sleep(0.5)
    level_ok = "msg=\"***Tallimer***" in run.output()
    stream.n = i
    stack.ctl("loglevel", "error")
    ok = finish(stack, stream, run, "ZooKeeper restarts", 120,
                f"; down {within:.1f} s (within the session) and {beyond:.1f} s (beyond it); "
                f"level followed the node afterwards: {level_ok}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and level_ok


def broker(stack):
    pid = int(stack.kafka["KAFKA_BROKER_PID"])
    stream = Stream(6000)
    stack.commit_start()
    run = Run(stack, "broker")
    run.start(consuming=True)
    stack.produce(stream.messages(0, 3000))
    wait_until(lambda: stream.stored(stack)["chunkEventTable"][0] > 200, 60, step=0.5)
    os.kill(pid, signal.SIGUSR1)
    time.sleep(10)
    os.kill(pid, signal.SIGUSR2)
    stack.produce(stream.messages(3000, 6000))
    ok = finish(stack, stream, run, "broker down 10 s and up", 180)
    end = stack.end_offset()
    committed = wait_until(lambda: stack.committed()[0] == end, 20)
    print(f"  commits resumed to the end ({end}): {bool(committed)}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and bool(committed)


def use_db_user(stack, user, password):
    stack.ctl("set", "dbuser", user)
    stack.ctl("set-secret", "db_cred", "--private",
              os.path.join(stack.keys_dir, "eprivatekey.pem"), stdin=password.encode())


def readonly(stack):
    """The server read-only for 10 s while events arrive (400 a second). The service's user has
    privileges on KYRReporting.* only (ALL ON *.* includes READ ONLY ADMIN and would write
    through). Nothing may be dead-lettered: read-only is an outage, not poison."""
    use_db_user(stack, stack.db["DB_APP_USER"], stack.db["DB_APP_PASS"])
    try:
        stream = Stream(4400)
        stack.commit_start()
        run = Run(stack, "readonly")
        run.start(consuming=True)
        stack.produce(stream.messages(0, 400))
        wait_until(lambda: stack.position() == stack.end_offset(), 60, step=0.1)
        stack.sql("SET GLOBAL read_only=1")
        for first in range(400, stream.n, 400):
            stack.produce(stream.messages(first, first + 400))
            time.sleep(1)
        stack.sql("SET GLOBAL read_only=0")
        refused = run.output().count("read-only")
        dead = os.path.join(stack.service_dir, "deadletter")
        dead = os.listdir(dead) if os.path.isdir(dead) else []
        ok = finish(stack, stream, run, "database read-only 10 s", 120,
                    f"; log lines naming read-only: {refused}; dead-letter files: {len(dead)}")
        print(f"  exit status after SIGTERM: {run.stop()}")
        return ok and refused > 0 and not dead
    finally:
        stack.sql("SET GLOBAL read_only=0")
        use_db_user(stack, stack.db["DB_USER"], stack.db["DB_PASS"])


def sigterm(stack):
    stream = Stream(8)
    stack.commit_start()
    run = Run(stack, "sigterm")
    run.start(consuming=True)
    db_ctl(stack, "down")
    stack.produce(stream.messages(0, 8))
    waited = wait_until(lambda: "Error while saving" in run.output(), 30)
    t0 = time.monotonic()
    status = run.stop(timeout=30)
    took = time.monotonic() - t0
    db_ctl(stack, "up")
    run2 = Run(stack, "sigterm-restart")
    run2.start()
    ok = finish(stack, stream, run2, "SIGTERM during the outage wait", 60,
                f"; the save had failed: {bool(waited)}; exit status {status} after {took:.2f} s")
    run2.stop()
    return ok and status == 0


SCENARIOS = {"outage": outage, "kill9": kill9, "dbkill": dbkill, "zookeeper": zookeeper,
             "broker": broker, "readonly": readonly, "sigterm": sigterm}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--work")
    ap.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="tallimer-faults.")
    stack = Stack.start(a.build, work, long_sessions=True)
    results = {}
    try:
        stack.provision(loglevel="error")
        for name in a.scenarios:
            results[name] = SCENARIOS[name](stack)
    finally:
        Stack.stop(work)
    print("\n== summary: " + ", ".join(f"{k} {'ok' if v else 'FAILED'}" for k, v in results.items()))
    sys.exit(0 if all(results.values()) else 1)


if __name__ == "__main__":
    main()
