#!/usr/bin/python3
"""Fault runs against the real service on a private loopback stack. Each run is bounded in time
and prints its figures: events produced, stored, duplicated and lost, faults injected.

  faults.py [--work DIR] [--store {mariadb,sqlserver}] BUILD [scenario ...]

Scenarios: outage (database stopped 30 s during 20,000 events), kill9 (the service killed with
kill -9 ten times while 20,000 events are being stored, restarted each time), kill9ahead (the
service killed with kill -9 five times while its batch waits on the position row's lock and the
next batch is prepared ahead), dbkill (the
database killed with kill -9 and restarted five times while 20,000 events are being stored; no
file event is ever seen partly stored), zookeeper (ensemble restarted within and beyond the
session timeout), broker (the Kafka broker taken down and up), readonly (the database read-only
10 s while 4,000 events arrive), sigterm (SIGTERM while a save waits out a database outage),
mover (another writer, holding the position row's lock, stores the events below a position
inside the daemon's waiting batch and moves the position there, five times: the batch writes only
its tail), twins (a second consumer, tests/faults/twin.cc, reads the same partition from the same
position into the same store while 20,000 events are produced: each event stored by one of them).

With --store sqlserver (the scripted SQL Server of tests/fixtures/tds, TLS 1.2), only kill9,
droparray (connection closed mid-array), stallcommit (COMMIT held 45 s), peerrestart (kill -9).

Every scenario expects every event stored exactly once: nothing lost, nothing duplicated.
Run as root, the script runs itself in a network namespace of its own (loopback only), so that
the service's fixed ports do not meet another run's on the same host.
"""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
from events import TABLES, Stream  # noqa: E402
from stack import FIXTURES, PositionPoller, Stack, alive, samples, scrape, wait_until  # noqa: E402

WINDOW = 5000  # events per produce window, about 1.3 MiB: the development broker keeps 5 MiB
# Processes of the service and of the twin started by the scenarios, stopped when a run ends.
STARTED = []


class PeerStream(Stream):
    """A stream checked against the scripted SQL Server's committed rows (its dump): the ids of
    the run's rows per table compared, as sets, with the ids the stream's events carry."""

    def expected_ids(self):
        if getattr(self, "_expected", (None,))[0] != self.n:
            ids = {t: set() for t in TABLES}
            for i in range(self.n):
                e = self.event(i)
                if "chunkid" in e:
                    ids["chunkEventTable"].add(e["chunkid"])
                elif "file_id" in e:
                    ids["fileEventTable"].add(e["file_id"])
                    ids["fileChunkInfoTable"].update(c["chunkid"] for c in e["chunkids"])
                elif "fileid" in e:
                    ids["metadataEventTable"].add(e["fileid"])
                else:
                    ids["jobEventTable"].add(str(e["ID"]))
            self._expected = (self.n, ids)
        return self._expected[1]

    def stored_ids(self, stack):
        """Per table: the ids of this run's rows, one per row (a duplicate twice); None while the
        peer does not answer."""
        run, jobs = self.run, range(self.job_base, self.job_base + (1 << 20))
        mine = {"chunkEventTable": ("chunkid", lambda r: r["chunkid"].startswith(f"c{run}-")),
                "fileEventTable": ("fileid", lambda r: r["fileid"].startswith(f"f{run}-")),
                "fileChunkInfoTable": ("chunkid", lambda r: r["fileid"].startswith(f"f{run}-")),
                "metadataEventTable": ("fileid", lambda r: r["fileid"].startswith(f"m{run}-")),
                "jobEventTable": ("jobid", lambda r: str(r["jobid"]).isdigit()
                                  and int(r["jobid"]) in jobs)}
        try:
            return {t: [str(r[key]) for r in stack.peer_rows(t) if r.get(key) is not None
                        and of_run(r)] for t, (key, of_run) in mine.items()}
        except (OSError, RuntimeError):
            return None

    def stored(self, stack):
        """As Stream.stored: (distinct ids of the stream stored, rows of this run stored)."""
        got, want = self.stored_ids(stack), self.expected_ids()
        if got is None:
            return {t: (0, 0) for t in TABLES}
        return {t: (len(set(got[t]) & want[t]), len(got[t])) for t in TABLES}

    def report(self, stack):
        """Per table: ids expected and stored, ids stored more than once (each extra row counts)
        and ids missing; a stored id the stream never had counts as duplicated."""
        got, want = self.stored_ids(stack), self.expected_ids()
        if got is None:
            got = {t: [] for t in TABLES}
        lines, lost, dup = [], 0, 0
        for t in TABLES:
            ids = set(got[t])
            missing = len(want[t] - ids)
            extra = len(got[t]) - len(ids & want[t])
            lost += missing
            dup += extra
            lines.append(f"  {t:20} expected {len(want[t]):7} stored {len(ids & want[t]):7} "
                         f"duplicated {extra:6} lost {missing:6}")
        return "\n".join(lines), lost, dup


def new_stream(stack, n):
    """A stream of n events, checked in the stack's store."""
    return PeerStream(n) if stack.peer else Stream(n)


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
        STARTED.append(self.proc)
        if not wait_until(self.alive, 30):
            raise SystemExit(f"{self.name}: the service did not come up; see {self.log}")
        if consuming:
            marker = new_stream(self.stack, 1)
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
    stream = new_stream(stack, events)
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


def faulted_windows(stack, name, events, windows, fault, what):
    """The service stores events while fault(run) strikes once in each of windows produce
    windows; every event must be stored once."""
    stream = new_stream(stack, events)
    stack.commit_start()
    run = Run(stack, name)
    run.start(consuming=True)
    seen = faults_mid_window(stack, stream, windows, lambda: fault(run))
    ok = finish(stack, stream, run, what, 300, "; " + landed(seen))
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok


def kill9(stack):
    def kill(run):
        run.stop(signal.SIGKILL)
        run.start()
    return faulted_windows(stack, "kill9", 10000 if stack.peer else 20000, 10, kill,
                           "kill -9 of the service in 10 windows")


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


STORED_BEFORE = re.compile(r"Offsets (\d+) to (\d+) of topic ReportingEvents were stored before "
                           r"\(stored position (\d+)\)")


class Twin:
    """The second consumer of the partition (tests/faults/twin.cc): the service's position rule
    and batch handler against the same store, as the daemon's fixed ports allow one daemon per
    host. upto: it stores the messages below that offset, then exits. on_signal: it sets up, says
    it is ready and starts consuming at go()."""

    def __init__(self, stack, name, upto=None, user=None, password=None, on_signal=False):
        self.log = os.path.join(stack.work, name + ".log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZK_", "DB_", "KAFKA_"))}
        env.update(DB_URI=f"{stack.db['DB_HOST']}:{stack.db['DB_PORT']}",
                   DB_USER=user or stack.db["DB_USER"], DB_PASS=password or stack.db["DB_PASS"],
                   KAFKA_URI=stack.kafka["KAFKA_URI"], KAFKA_SECURE_MODE="no")
        argv = [os.path.join(stack.build, "tests", "faults", "tallimer-twin")]
        if upto is not None:
            argv += ["--upto", str(upto)]
        if on_signal:
            argv.append("--on-sigusr1")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        STARTED.append(self.proc)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start_offset(self, seconds=30):
        """Where it consumes from, once it does (None when it ended or did not start)."""
        got = wait_until(lambda: re.search(r"twin: consuming from (-?\d+)", self.output())
                         or self.proc.poll() is not None, seconds)
        return int(got.group(1)) if isinstance(got, re.Match) else None

    def ready(self, seconds=30):
        return wait_until(lambda: "twin: ready" in self.output() or self.proc.poll() is not None,
                          seconds) and self.proc.poll() is None

    def go(self):
        self.proc.send_signal(signal.SIGUSR1)

    def stop(self, timeout=60):
        """Ends it (SIGTERM unless it ended by itself); its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "hung"

    def stored(self):
        """Messages its own commits stored (from its closing line), or None."""
        m = re.search(r"twin: consumed (\d+), stored (\d+), batches (\d+)", self.output())
        return int(m.group(2)) if m else None


def stored_before(text):
    """The "stored before" lines of a log: (first, last, stored position) each."""
    return [tuple(map(int, m.groups())) for m in STORED_BEFORE.finditer(text)]


def records_stored(port=8088):
    """The daemon's tallimer_records_stored_total, summed over the kinds."""
    _, _, body = scrape(port)
    return int(sum(v for k, v in samples(body).items()
                   if k.startswith("tallimer_records_stored_total")))


HOLD = 3  # seconds the other writer holds the position row: well within the 10 s lock wait


def lock_waits(stack):
    return int(stack.sql("SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                         "WHERE trx_state = 'LOCK WAIT'")[0][0])


def sleeping(stack):
    """Sessions in a SLEEP(): the twin's position update held by the trigger."""
    return int(stack.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                         "WHERE STATE = 'User sleep'")[0][0])


class RowLock:
    """A root session holding the position row's lock (SELECT ... FOR UPDATE) until release."""

    def __init__(self, stack):
        self.proc = subprocess.Popen(["mariadb", "--no-defaults", "-uroot", "--socket",
                                      stack.db["DB_SOCKET"], "-N", "-B", "--unbuffered",
                                      "KYRReporting"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.proc.stdin.write(b"BEGIN; SELECT nextoffset FROM consumerOffsetTable WHERE "
                              b"groupid = 'tallimer' AND topic = 'ReportingEvents' AND "
                              b"partitionid = 0 FOR UPDATE;\n")
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def release(self):
        self.proc.stdin.write(b"ROLLBACK;\n")
        self.proc.stdin.close()
        self.proc.wait(10)


def kill9ahead(stack):
    """kill -9 while the store stage's batch waits on the position row (a root session holds its
    lock) and the receive task has taken and prepared the next batch behind it, five times; the
    lock is released and the service restarted after each kill."""
    rounds, size = 5, 4500  # a window is more than one batch of at most 3000 messages
    stream = Stream(rounds * size)
    stack.commit_start()
    run = Run(stack, "kill9ahead")
    run.start(consuming=True)
    waited = 0
    for first in range(0, stream.n, size):
        lock = RowLock(stack)
        try:
            stack.produce(stream.messages(first, first + size))
            if wait_until(lambda: lock_waits(stack) == 1, 10, step=0.02):
                waited += 1
            time.sleep(0.5)  # the next batch is taken and prepared meanwhile
            run.stop(signal.SIGKILL)
        finally:
            lock.release()
        run.start()
    ok = finish(stack, stream, run, "kill -9 with a batch waiting and the next prepared ahead",
                120, f"; kills with a batch waiting on the row lock: {waited} of {rounds}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and waited == rounds


def mover(stack):
    """Five rounds of 600 events. In each, a root session holds the position row's lock while
    the window is produced, so that the daemon's first batch of it waits; the twin (--upto P,
    logged in as the application user, set up beforehand) starts, to queue behind it. The root
    session lets go: the daemon stores its first batch, [S, A); the twin stores [A, P) and moves
    the position to P, a trigger holding its update (and so the row's lock) 3 s, while the
    daemon's next batch, [A, E) with everything fetched meanwhile, waits on the lock. A
    straddle: the daemon's batch went on past P (its debug lines show events at or after P
    decoded before its "stored before" line for P); the figures tell whether it waited on the
    lock during the hold. Every event must be stored once, the twin's and the daemon's commits
    adding up to each window, and at least one straddle must follow a lock wait."""
    app, app_pass = stack.db["DB_APP_USER"], stack.db["DB_APP_PASS"]
    size, count = 600, 5
    stream = Stream(size * count)
    stack.commit_start()
    stack.ctl("loglevel", "debug")
    run = Run(stack, "mover")
    run.start(consuming=True)
    trigger = "KYRReporting.faultsHoldPosition"
    stack.sql(f"CREATE TRIGGER {trigger} BEFORE UPDATE ON KYRReporting.consumerOffsetTable "
              f"FOR EACH ROW DO IF(SUBSTRING_INDEX(USER(), '@', 1) = '{app}', SLEEP({HOLD}), 0)")
    rounds, ok = [], True
    try:
        for r, first in enumerate(range(0, stream.n, size)):
            s = stack.position()
            upto = s + 150 + 70 * r
            before = records_stored()
            twin = Twin(stack, f"mover-twin{r}", upto=upto, user=app, password=app_pass,
                        on_signal=True)
            if not twin.ready():
                print(f"  round {r}: the twin did not set up; see {twin.log}")
                ok = False
                break
            gate = RowLock(stack)
            try:
                stack.produce(stream.messages(first, first + size))
                wait_until(lambda: lock_waits(stack) >= 1, 5, step=0.02)
                twin.go()
                wait_until(lambda: lock_waits(stack) >= 2, 2, step=0.02)
            finally:
                gate.release()
            ok = ok and twin.start_offset() == s
            held = wait_until(lambda: sleeping(stack), 5, step=0.01)
            waited = held and wait_until(lambda: lock_waits(stack), HOLD, step=0.01)
            status = twin.stop(timeout=30 + HOLD)
            end = s + size
            wait_until(lambda: (stack.position() or 0) >= end, 60, step=0.1)
            twin_stored = twin.stored() or 0
            log = run.output()
            line = next((m for m in STORED_BEFORE.finditer(log) if int(m.group(3)) == upto
                         and s <= int(m.group(1)) < upto), None)
            decoded = [int(i) for i in re.findall(rf"{stream.run}-(\d+)",
                                                  log[:line.start()] if line else "")]
            straddled = bool(line and twin_stored) and \
                max(decoded, default=-1) - first >= upto - s
            daemon = records_stored() - before
            rounds.append({"s": s, "a": int(line.group(1)) if line else None, "p": upto,
                           "end": end, "held": bool(held), "waited": bool(waited),
                           "straddled": straddled, "twin": twin_stored, "daemon": daemon,
                           "exit": status})
    finally:
        stack.sql(f"DROP TRIGGER IF EXISTS {trigger}")
        stack.ctl("loglevel", "error")
    straddles = sum(1 for x in rounds if x["straddled"])
    waiting = sum(1 for x in rounds if x["straddled"] and x["waited"])
    stream.n = size * len(rounds)
    ok = finish(stack, stream, run, "another writer moves the position during a batch's lock "
                "wait", 120, f"; the daemon's batch straddled the twin's position in "
                f"{straddles} of {len(rounds)} rounds, {waiting} of them after waiting on the "
                "lock") and ok
    for r, x in enumerate(rounds):
        print(f"  round {r}: window {x['s']}..{x['end'] - 1}; twin moved the position "
              f"{x['a']} -> {x['p']} (held {HOLD} s: {x['held']}); daemon's batch from "
              f"{x['a']} waited on the lock: {x['waited']}, went on past {x['p']}: "
              f"{x['straddled']}; stored by the twin {x['twin']}, by the daemon {x['daemon']}; "
              f"twin exit {x['exit']}")
    adds_up = all(x["twin"] + x["daemon"] == x["end"] - x["s"] and x["exit"] == 0
                  for x in rounds)
    print(f"  twin and daemon stored {'exactly' if adds_up else 'NOT'} each window between them")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and adds_up and len(rounds) == count and waiting > 0


def twins(stack):
    """The daemon and the twin consume the same partition from the same position and store into
    one database while 20,000 events are produced window by window: every event stored once,
    split between the two."""
    stream = Stream(20000)
    stack.commit_start()
    stack.ctl("loglevel", "warn")
    run = Run(stack, "twins")
    try:
        run.start(consuming=True)
        start = stack.position()
        before = records_stored()
        twin = Twin(stack, "twins-twin")
        began = twin.start_offset()
        feed(stack, stream)
        ok = finish(stack, stream, run, "two consumers of one partition", 300,
                    f"; both started at {start}: {began == start}")
        daemon = records_stored() - before
    finally:
        stack.ctl("loglevel", "error")
    status = twin.stop()
    for name, text, stored in (("daemon", run.output(), daemon),
                               ("twin", twin.output(), twin.stored())):
        lines = stored_before(text)
        skipped = sum(last - first + 1 for first, last, _ in lines)
        print(f"  {name}: stored {stored} events; {len(lines)} batches found {skipped} events "
              "stored before by the other")
    total = daemon + (twin.stored() or 0)
    print(f"  stored by both: {total} of {stream.n}; twin exit status {status}")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and began == start and total == stream.n and status == 0


def peer_log(stack, since):
    """The scripted SQL Server's request log from line since on, as dicts."""
    with open(stack.peer["TDS_LOG"]) as f:
        return [json.loads(line) for line in f.readlines()[since:]]


def peer_faults_pending(stack):
    return stack.peer_control({"cmd": "faults"})["faults"]


def armed_windows(stack, stream, faults):
    """Produces the stream in one window per fault (a fault request of the peer's control
    channel), each fault armed just before its window: it strikes the first request of the
    window that it matches, while the window's events are being stored. Each window is stored
    before the next is armed. Returns the request log's entries of the faults that struck and
    the faults that never matched."""
    mark = stack.peer_control({"cmd": "log_mark"})["line"]
    size = -(-stream.n // len(faults))
    for fault, first in zip(faults, range(0, stream.n, size)):
        stack.peer_control({"cmd": "fault", **fault})
        stack.produce(stream.messages(first, first + size))
        end = stack.end_offset()
        wait_until(lambda: not peer_faults_pending(stack), 60, step=0.05)
        wait_until(lambda: (stack.position() or 0) >= end, 120, step=0.1)
    left = peer_faults_pending(stack)
    stack.peer_control({"cmd": "clear"})
    return [e for e in peer_log(stack, mark) if e["kind"] == "fault"], left


def droparray(stack):
    """Five windows of 2,000 events, one per table in a random order; in each, the peer closes
    the connection in the middle of its answer to a parameter array of that table, once k rows
    of it have run (k random, 1 to 100): the batch's transaction goes with the connection (the
    tables before it in the batch written too) and the batch must be stored again, whole, on a
    new one."""
    rng = random.Random()
    faults = [{"kind": "close", "after_rows": rng.randint(1, 100), "match": f"INSERT INTO {t} "}
              for t in rng.sample(TABLES, len(TABLES))]
    stream = new_stream(stack, 2000 * len(faults))
    stack.commit_start()
    run = Run(stack, "droparray")
    run.start(consuming=True)
    struck, left = armed_windows(stack, stream, faults)
    ok = finish(stack, stream, run, "connection closed in the middle of an array's answer",
                120, f"; closes {len(struck)} of {len(faults)} ("
                + ", ".join(f"{e['fault']['match'].split()[2]} after {e['fault']['after_rows']}"
                            for e in struck) + ")")
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and len(struck) == len(faults) and not left


QUERY_TIMEOUT = 20  # seconds: the service's bound on a statement, COMMIT included
STALL = 45  # more than twice that


def stallcommit(stack):
    """Two windows of 3,000 events; in each, the peer holds back a batch's COMMIT 45 s: in the
    first before it commits (nothing of the batch stored), in the second once it has committed
    (the service cannot know that). The service must give up on it within its query timeout
    (an attention or a closed connection ends the stall), leave that connection and offer the
    batch again: stored again after the first, found stored (the position) after the second."""
    faults = [{"kind": "stall", "seconds": STALL, "on": "commit", "after": after}
              for after in (False, True)]
    stream = new_stream(stack, 3000 * len(faults))
    stack.commit_start()
    run = Run(stack, "stallcommit")
    run.start(consuming=True)
    mark = stack.peer_control({"cmd": "log_mark"})["line"]
    struck, left = armed_windows(stack, stream, faults)
    log = peer_log(stack, mark)
    held = []
    for stall in struck:
        end = next((e for e in log if e["t"] >= stall["t"] and e["spid"] == stall["spid"]
                    and e["kind"] in ("attention", "disconnect")), None)
        held.append((stall["fault"]["after"], end and end["t"] - stall["t"],
                     end and end.get("reason", end["kind"])))
    bounded = all(t is not None and t < 2 * QUERY_TIMEOUT for _, t, _ in held)
    ok = finish(stack, stream, run, f"COMMIT held back {STALL} s", 120,
                f"; stalls {len(struck)} of {len(faults)}, "
                + ", ".join(f"{'after' if after else 'before'} committing ended after "
                            + (f"{t:.1f} s ({how})" if t is not None else "NEVER")
                            for after, t, how in held))
    print(f"  exit status after SIGTERM: {run.stop()}")
    return ok and len(struck) == len(faults) and not left and bounded


def peerrestart(stack):
    """The peer killed with SIGKILL (open transactions gone, committed rows kept in its file)
    and started again 1 s later, in each of five windows of 2,000 events."""
    def restart(run):
        stack.peer_stop(kill=True)
        time.sleep(1)
        stack.peer_start()
    return faulted_windows(stack, "peerrestart", 10000, 5, restart,
                           "SQL Server killed and restarted in 5 windows")


SCENARIOS = {"outage": outage, "kill9": kill9, "kill9ahead": kill9ahead, "dbkill": dbkill,
             "zookeeper": zookeeper, "broker": broker, "readonly": readonly, "sigterm": sigterm,
             "mover": mover, "twins": twins, "droparray": droparray,
             "stallcommit": stallcommit, "peerrestart": peerrestart}
# The scenarios each store runs; the others need what only that store has.
STORES = {"mariadb": ["outage", "kill9", "kill9ahead", "dbkill", "zookeeper", "broker",
                      "readonly", "sigterm", "mover", "twins"],
          "sqlserver": ["kill9", "droparray", "stallcommit", "peerrestart"]}


def private_network():
    """Runs this script again in a network namespace of its own whose loopback is up (as root):
    the service's fixed ports (8088, 6060) are then its own, whatever else runs on the host.
    Returns only when that is not possible or already done."""
    if os.environ.get("TALLIMER_FAULTS_NETNS") or os.geteuid() != 0:
        return
    env = dict(os.environ, TALLIMER_FAULTS_NETNS="1")
    argv = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
            "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]]
    try:
        sys.exit(subprocess.run(argv, env=env).returncode)
    except FileNotFoundError:
        return


def stop_started():
    """Ends the scenarios' processes still running (a scenario that failed midway)."""
    for proc in STARTED:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--work")
    ap.add_argument("--store", choices=list(STORES), default="mariadb")
    ap.add_argument("scenarios", nargs="*")
    a = ap.parse_args()
    for name in a.scenarios:
        if name not in SCENARIOS:
            ap.error(f"unknown scenario {name}")
        if name not in STORES[a.store]:
            ap.error(f"scenario {name} does not run with --store {a.store} (that store runs: "
                     f"{', '.join(STORES[a.store])})")
    scenarios = a.scenarios or STORES[a.store]
    private_network()
    work = a.work or tempfile.mkdtemp(prefix="tallimer-faults.")
    stack = Stack.start(a.build, work, long_sessions=True, store=a.store)
    results = {}
    try:
        stack.provision(loglevel="error")
        for name in scenarios:
            results[name] = SCENARIOS[name](stack)
    finally:
        stop_started()
        Stack.stop(work)
    print("\n== summary: " + ", ".join(f"{k} {'ok' if v else 'FAILED'}" for k, v in results.items()))
    sys.exit(0 if all(results.values()) else 1)


if __name__ == "__main__":
    main()
