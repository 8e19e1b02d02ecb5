"""The fault runs' hands on a private stack: the service (start, stop, kill: Run), a second
consumer of its partition (Twin), the store (Harness.store: scripts/stackctl.py, the database
server stopped, killed, frozen or read-only, its rows and position), a root session holding the
position row's lock (RowLock), events fed to the broker, and the one check every run ends with:
each event stored exactly once.

A scenario (tests/faults/scenarios) is a function of a Harness that injects its faults through
these and returns whether its checks held; faults.py runs scenarios on a stack it starts.
"""
import contextlib
import os
import random
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
from events import TABLES, Stream, event_row  # noqa: E402
from stack import alive, samples, scrape, wait_until  # noqa: E402
from stackctl import PositionPoller  # noqa: E402

WINDOW = 5000  # events per produce window, about 1.3 MiB: the development broker keeps 5 MiB

STORED_BEFORE = re.compile(r"Offsets (\d+) to (\d+) of topic ReportingEvents were stored before "
                           r"\(stored position (\d+)\)")


class PeerStream(Stream):
    """A stream checked against the scripted SQL Server's committed rows (its dump): the ids of
    the run's rows per table compared, as sets, with the ids the stream's events carry."""

    def expected_ids(self):
        if getattr(self, "_expected", (None,))[0] != self.n:
            ids = {t: set() for t in TABLES}
            for i in range(self.n):
                e = self.event(i)
                table, key = event_row(e)
                ids[table].add(key)
                if table == "fileEventTable":
                    ids["fileChunkInfoTable"].update(c["chunkid"] for c in e["chunkids"])
            self._expected = (self.n, ids)
        return self._expected[1]

    def stored(self, stack):
        """As Stream.stored: (distinct ids of the stream stored, rows of this run stored)."""
        got, want = stack.store.run_ids(self.marks()), self.expected_ids()
        if got is None:
            return {t: (0, 0) for t in TABLES}
        return {t: (len(set(got[t]) & want[t]), len(got[t])) for t in TABLES}

    def report(self, stack):
        """Per table: ids expected and stored, ids stored more than once (each extra row counts)
        and ids missing; a stored id the stream never had counts as duplicated."""
        got, want = stack.store.run_ids(self.marks()), self.expected_ids()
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


class Run:
    """One run of the service on the stack, its output in WORK/NAME.log."""

    def __init__(self, harness, name):
        self.harness = harness
        self.name = name
        self.log = os.path.join(harness.stack.work, name + ".log")
        self.proc = None
        self.exits = []

    def start(self, consuming=False):
        """Starts the service; with consuming, returns once it has stored a marker event (the
        probe answers long before the store and the consumer are up)."""
        self.proc = self.harness.stack.start_service(self.log, extra_env=self.harness.extra_env)
        self.harness.started.append(self.proc)
        if not wait_until(self.alive, 30):
            raise SystemExit(f"{self.name}: the service did not come up; see {self.log}")
        if consuming:
            marker = self.harness.stream(1)
            self.harness.stack.produce(marker.messages(0, 1))
            if not wait_until(lambda: marker.complete(self.harness.stack), 60, step=0.2):
                raise SystemExit(f"{self.name}: the service stored nothing; see {self.log}")

    def alive(self):
        return alive()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends sig and waits for the end; the exit status ("hung" when it was killed after
        timeout), or the last one when it was not running."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.exits.append(self.proc.wait(timeout))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.exits.append("hung")
        return self.exits[-1] if self.exits else None

    def kill(self):
        """kill -9."""
        return self.stop(signal.SIGKILL)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Twin:
    """The second consumer of the partition (tests/faults/twin.cc): the service's position rule
    and batch handler against the same store (MariaDB or the scripted SQL Server), as the daemon's fixed ports allow one daemon per
    host. upto: it stores the messages below that offset, then exits. on_signal: it sets up, says
    it is ready and starts consuming at go()."""

    def __init__(self, harness, name, upto=None, user=None, password=None, on_signal=False):
        stack = harness.stack
        self.log = os.path.join(stack.work, name + ".log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZK_", "DB_", "KAFKA_"))}
        if stack.peer:
            # The scripted SQL Server, over TLS when it offers it, as the service reaches it.
            peer = stack.peer
            secure = peer["TDS_TLS"] != "off"
            env.update(DB_URI=f"server=127.0.0.1,{peer['TDS_PORT']}",
                       DB_USER=user or peer["TDS_USER"], DB_PASS=password or peer["TDS_PASSWORD"],
                       DB_SECURE="yes" if secure else "no", DB_CLIENT_CA=peer["TDS_CA"],
                       FREETDSCONF=os.path.join(stack.work, name + "-freetds.conf"),
                       GNUTLS_SYSTEM_PRIORITY_FILE=stack.service_env()[
                           "GNUTLS_SYSTEM_PRIORITY_FILE"])
        else:
            env.update(DB_URI=f"{stack.db['DB_HOST']}:{stack.db['DB_PORT']}",
                       DB_USER=user or stack.db["DB_USER"],
                       DB_PASS=password or stack.db["DB_PASS"])
        env.update(KAFKA_URI=stack.kafka["KAFKA_URI"], KAFKA_SECURE_MODE="no")
        argv = [os.path.join(stack.build, "tests", "faults", "tallimer-twin")]
        if upto is not None:
            argv += ["--upto", str(upto)]
        if on_signal:
            argv.append("--on-sigusr1")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        harness.started.append(self.proc)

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


class RowLock:
    """A root session holding the position row's lock (SELECT ... FOR UPDATE) until release."""

    def __init__(self, store):
        self.proc = subprocess.Popen(store.client("-N", "-B", "--unbuffered", "KYRReporting"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.proc.stdin.write(b"BEGIN; SELECT nextoffset FROM consumerOffsetTable WHERE "
                              b"groupid = 'tallimer' AND topic = 'ReportingEvents' AND "
                              b"partitionid = 0 FOR UPDATE;\n")
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def release(self):
        self.proc.stdin.write(b"ROLLBACK;\n")
        self.proc.stdin.close()
        self.proc.wait(10)


class Harness:
    """A stack (scripts/stack.py, provisioned) under the fault runs' control. Every process it
    starts is ended by stop_all()."""

    def __init__(self, stack):
        self.stack = stack
        self.store = stack.store
        self.started = []
        # Environment the service runs with beside the stack's (e.g. ZK_URI through a relay).
        self.extra_env = None

    # The service and its twin.

    def run(self, name):
        """A run of the service, not started yet."""
        return Run(self, name)

    @contextlib.contextmanager
    def consuming_run(self, name):
        """Commits a start at the partition's end, starts the service and yields its Run once it
        consumes (it stored a marker event); on leaving, stops it with SIGTERM and prints its
        exit status."""
        self.stack.commit_start()
        run = Run(self, name)
        run.start(consuming=True)
        try:
            yield run
        finally:
            print(f"  exit status after SIGTERM: {run.stop()}")

    def twin(self, name, **options):
        """A second consumer of the partition, started (Twin's options)."""
        return Twin(self, name, **options)

    def records_stored(self, port=8088):
        """The daemon's tallimer_records_stored_total, summed over the kinds."""
        _, _, body = scrape(port)
        return int(sum(v for k, v in samples(body).items()
                       if k.startswith("tallimer_records_stored_total")))

    @contextlib.contextmanager
    def db_login(self, user, password):
        """The service's database login (dbuser, db_cred) set to user for the block, the
        stack's own after it."""
        self.set_db_login(user, password)
        try:
            yield
        finally:
            self.set_db_login(self.stack.db["DB_USER"], self.stack.db["DB_PASS"])

    def set_db_login(self, user, password):
        self.stack.ctl("set", "dbuser", user)
        self.stack.ctl("set-secret", "db_cred", "--private",
                       os.path.join(self.stack.keys_dir, "eprivatekey.pem"),
                       stdin=password.encode())

    def stop_all(self):
        """Ends the processes started here that still run (a scenario that failed midway)."""
        for proc in self.started:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    # The store.

    def row_lock(self):
        """A root session holding the position row's lock until its release() (MariaDB)."""
        return RowLock(self.store)

    # Events.

    def stream(self, n):
        """A stream of n events, checked in the stack's store."""
        return PeerStream(n) if self.stack.peer else Stream(n)

    def feed(self, stream):
        """Produces the stream window by window; the next window goes once the store's position
        has reached the end of the last one."""
        for start in range(0, stream.n, WINDOW):
            self.stack.produce(stream.messages(start, start + WINDOW))
            end = self.stack.end_offset()
            while (self.stack.position() or 0) < end:
                time.sleep(0.1)

    def faults_mid_window(self, stream, windows, inject):
        """Produces the stream in windows; in each, once the store's position shows that the
        first batch of the window is stored, waits 0 to 20 ms and calls inject(), then waits
        until the window is stored. Returns (window start, position just before the fault,
        window end) per window."""
        stack = self.stack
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

    def armed_windows(self, stream, faults):
        """The scripted SQL Server: produces the stream in one window per fault (a fault request
        of the peer's control channel), each fault armed just before its window: it strikes the
        first request of the window that it matches, while the window's events are being
        stored. Each window is stored before the next is armed. Returns the request log's
        entries of the faults that struck and the faults that never matched."""
        stack, peer = self.stack, self.store
        mark = peer.log_mark()
        size = -(-stream.n // len(faults))
        for fault, first in zip(faults, range(0, stream.n, size)):
            peer.control({"cmd": "fault", **fault})
            stack.produce(stream.messages(first, first + size))
            end = stack.end_offset()
            wait_until(lambda: not peer.faults_pending(), 60, step=0.05)
            wait_until(lambda: (stack.position() or 0) >= end, 120, step=0.1)
        left = peer.faults_pending()
        peer.control({"cmd": "clear"})
        return [e for e in peer.log(mark) if e["kind"] == "fault"], left

    # Checks.

    def check(self, stream, what, seconds, extra=""):
        """Waits up to seconds for the whole stream to be stored; prints what was stored, lost
        and duplicated per table. True when every event was stored exactly once."""
        ok = wait_until(lambda: stream.complete(self.stack), seconds, step=1)
        table, lost, dup = stream.report(self.stack)
        print(f"\n== {what}: {stream.n} events produced; {'complete' if ok else 'INCOMPLETE'}"
              f"; lost {lost}, duplicated {dup}{extra}")
        print(table)
        return lost == 0 and dup == 0


def landed(seen):
    """How many faults struck with their window partly stored, and how much of it was."""
    mid = [f"{at - start}/{end - start}" for start, at, end in seen if start < at < end]
    return (f"{len(mid)} of {len(seen)} faults struck a partly stored window (events stored "
            f"before the fault: {', '.join(mid)})")


def stored_before(text):
    """The "stored before" lines of a log: (first, last, stored position) each."""
    return [tuple(map(int, m.groups())) for m in STORED_BEFORE.finditer(text)]


def faulted_windows(h, name, events, windows, fault, what):
    """The service stores events while fault(run) strikes once in each of windows produce
    windows; every event must be stored once."""
    stream = h.stream(events)
    with h.consuming_run(name) as run:
        seen = h.faults_mid_window(stream, windows, lambda: fault(run))
        return h.check(stream, what, 300, "; " + landed(seen))
