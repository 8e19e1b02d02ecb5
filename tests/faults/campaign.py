"""A seeded fault campaign: the service stores a paced stream of every kind of event for M
minutes while a nemesis, drawing from a seed (nemesis.py), strikes it and its peers one or two
faults at a time; then a clean stop and the check against the topic read back (truth.py).

The whole run lives in a private network namespace (netfaults.py). The service reaches
ZooKeeper and the database through relays, so that delay, loss and partitions strike its traffic
only. It is restarted the way its unit does (Restart=on-failure, RestartSec=10s) when it ends by
itself, and the nemesis restarts it after a kill -9.
"""
import collections
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import nemesis  # noqa: E402
from netfaults import Nft, ServiceRelays, broker_rtt, port_of  # noqa: E402
from stack import FIXTURES, Stack, alive, daemon_ports, wait_until  # noqa: E402
from stackctl import open_fds, peak_rss_kib, proc_status  # noqa: E402
from truth import CampaignStream, Pacer, TruthReader, compare  # noqa: E402

RESTART_SEC = 10  # deploy/tallimer.service
STOP_BOUND = 15  # seconds SIGTERM may take while serving
BASE_LEVEL = "warn"
ZK_CTL = ["/usr/bin/python3", os.path.join(FIXTURES, "zookeeper", "zkfixture.py")]


def say(t0, text):
    print(f"[{time.monotonic() - t0:7.1f}s] {text}", flush=True)


class Service:
    """The service under the campaign: started, killed, stopped and resumed by the nemesis,
    restarted after RESTART_SEC when it ends by itself with a failure, as its unit does. Its
    runs append to one log."""

    def __init__(self, stack, log, extra_env, t0):
        self.stack, self.log, self.extra_env, self.t0 = stack, log, extra_env, t0
        self.proc = None
        self.lock = threading.Lock()
        self.held = False  # down on purpose (a kill's wait, the final stop)
        self.exits = []  # (seconds into the run, status) of the ends the nemesis did not cause
        self.starts = 0
        self.peak_rss = 0
        self.peak_threads = 0
        self.peak_fds = 0
        threading.Thread(target=self.watch, name="supervisor", daemon=True).start()

    def start(self):
        with self.lock:
            with open(self.log, "ab") as f:
                f.write(f"=== start {self.starts + 1}\n".encode())
            self.proc = self.stack.start_service(self.log, self.extra_env)
            self.starts += 1
            self.held = False

    def pid(self):
        proc = self.proc
        return proc.pid if proc and proc.poll() is None else None

    def kill9(self):
        with self.lock:
            self.held = True
            self.proc.kill()
            self.proc.wait()

    def signal(self, sig):
        pid = self.pid()
        if pid:
            os.kill(pid, sig)

    def stop(self):
        """SIGTERM; (seconds until it ended, exit status or "hung" after 60 s)."""
        with self.lock:
            self.held = True
            proc = self.proc
        t = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "hung"
        return time.monotonic() - t, status

    def watch(self):
        while True:
            time.sleep(0.2)
            self.sample()
            with self.lock:
                proc, held = self.proc, self.held
                if proc is None or held or proc.poll() is None:
                    continue
                status = proc.returncode
                self.exits.append((time.monotonic() - self.t0, status))
                self.held = True
            say(self.t0, f"service ended by itself with status {status}"
                + (f"; restarting in {RESTART_SEC} s" if status != 0 else "; not restarted"))
            if status != 0:
                time.sleep(RESTART_SEC)
                with self.lock:
                    restart = self.held and self.proc is proc
                if restart:
                    self.start()

    def sample(self):
        pid = self.pid()
        if not pid:
            return
        status, fds = proc_status(pid), open_fds(pid)
        try:
            self.peak_rss = max(self.peak_rss, peak_rss_kib(pid))
        except OSError:
            pass
        if status:
            self.peak_threads = max(self.peak_threads, status[1])
        if fds:
            self.peak_fds = max(self.peak_fds, fds)


class Position:
    """The store's position, read in a thread of its own every half second (a hung server holds
    the read, not the run); last is the latest read (the start until one succeeds)."""

    def __init__(self, stack, start):
        self.stack = stack
        self.last = start
        threading.Thread(target=self.read, name="position", daemon=True).start()

    def read(self):
        while True:
            got = self.stack.position()
            if got is not None:
                self.last = max(self.last, got)
            time.sleep(0.5)


class TwinRun:
    """A second consumer under the campaign (harness.Twin), started again when it fails before
    consuming; finish() lets it get as far as consuming (60 s at most), then stops it."""

    GRACE = 60

    def __init__(self, c, name, upto, login):
        self.c, self.name, self.upto, self.login = c, name, upto, login
        self.starts = 0
        self.twin = None
        self.status = None
        self.finishing = threading.Event()
        self.lock = threading.Lock()  # a restart and the final stop never cross
        self.start()
        threading.Thread(target=self.watch, name=name, daemon=True).start()

    def start(self):
        from harness import Twin
        self.starts += 1
        self.twin = Twin(self.c.harness, f"{self.name}-{self.starts}", upto=self.upto,
                         **self.login)

    def consumed(self):
        return "twin: consuming from" in self.twin.output()

    def ended(self):
        return self.twin.proc.poll() is not None

    def watch(self):
        while not self.finishing.is_set():
            time.sleep(0.2)
            if self.ended() and not self.consumed() and self.twin.proc.returncode != 0 \
                    and not self.finishing.is_set():
                time.sleep(2)
                with self.lock:
                    if not self.finishing.is_set():
                        self.start()

    def finish(self):
        """Waits until it consumed (GRACE seconds at most), stops it; whether it consumed."""
        wait_until(lambda: self.consumed() or (self.ended() and self.twin.proc.returncode == 0),
                   self.GRACE)
        with self.lock:
            self.finishing.set()
        self.status = self.twin.stop()
        return self.consumed()

    def stored(self):
        return self.twin.stored()

    def logs(self):
        return os.path.join(self.c.stack.work, f"{self.name}-*.log")


class Nemesis:
    """Injects the faults of the schedule and undoes them; each kind's inject returns its undo.
    A kind that cannot be injected raises: the campaign fails."""

    def __init__(self, c):
        self.c = c
        self.counts = collections.Counter()
        self.moved = 0  # other writers that stored something (raced ahead of the daemon)
        self.twins = 0

    def run_step(self, faults):
        """Runs one step's faults (each from its offset, for its length) and returns once every
        one is undone. An undo may hand back a last part that waits (a second consumer let get
        as far as consuming): it runs once the step's other faults are undone."""
        events = []
        for f in faults:
            events.append((f.at, 0, "start", f))
            events.append((f.at + f.length, 1, "end", f))
        events.sort(key=lambda e: (e[0], e[1]))
        t0 = time.monotonic()
        undo, last = {}, []
        try:
            for at, _, what, f in events:
                wait = t0 + at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if what == "start":
                    say(self.c.t0, f"fault start: {f.describe()}")
                    undo[id(f)] = getattr(self, "inject_" + f.kind.name.replace("-", "_"))(f)
                    self.counts[f.kind.name] += 1
                else:
                    fn = undo.pop(id(f))
                    then = fn() if fn else None
                    if callable(then):
                        last.append(then)
                    say(self.c.t0, f"fault end:   {f.kind.name}")
        finally:
            for fn in undo.values():
                if fn:
                    then = fn()
                    if callable(then):
                        last.append(then)
            for fn in last:
                fn()

    # The service.

    def inject_service_kill9(self, f):
        self.c.service.kill9()
        return self.c.service.start

    def inject_service_stop(self, f):
        self.c.service.signal(signal.SIGSTOP)
        return lambda: self.c.service.signal(signal.SIGCONT)

    # The database server.

    def inject_db_kill9(self, f):
        store = self.c.stack.store
        if store.kind == "sqlserver":
            store.stop(kill=True)
            return store.start
        store.kill()
        return store.up

    def inject_db_hang(self, f):
        store = self.c.stack.store
        pid = int(store.env["TDS_PID"]) if store.kind == "sqlserver" else store.pid()
        os.kill(pid, signal.SIGSTOP)
        return lambda: os.kill(pid, signal.SIGCONT)

    def inject_db_readonly(self, f):
        store = self.c.stack.store
        store.sql("SET GLOBAL read_only=1")
        return lambda: store.sql("SET GLOBAL read_only=0")

    def inject_peer_fault(self, f):
        store = self.c.stack.store
        mark = store.log_mark()
        store.control({"cmd": "fault", **f.params["fault"]})

        def undo():
            struck = [e for e in store.log(mark) if e["kind"] == "fault"]
            store.control({"cmd": "clear"})
            say(self.c.t0, f"  the peer's fault struck: {bool(struck)}")
        return undo

    # The broker.

    def inject_broker_down(self, f):
        pid = int(self.c.stack.kafka["KAFKA_BROKER_PID"])
        os.kill(pid, signal.SIGUSR1)
        return lambda: os.kill(pid, signal.SIGUSR2)

    # ZooKeeper.

    def inject_zk_restart(self, f):
        zk_dir = self.c.stack.zk["ZK_DIR"]
        subprocess.run([*ZK_CTL, "stop", zk_dir], check=True, stdout=subprocess.DEVNULL)
        return lambda: subprocess.run([*ZK_CTL, "restart", zk_dir], check=True,
                                      stdout=subprocess.DEVNULL)

    def inject_zk_expire(self, f):
        # Longer than any session the ensemble grants: the server expires the service's.
        return self.partition("zk", self.c.zk_relay.port, "zk-expire")

    def inject_loglevel(self, f):
        self.c.stack.ctl("loglevel", f.params["level"])
        return lambda: self.c.stack.ctl("loglevel", BASE_LEVEL)

    # A second consumer and another writer (tests/faults/twin.cc); on MariaDB as the
    # application's login.

    def twin(self, what, upto=None):
        """A second consumer (tallimer-twin) started now and kept running: one that ends with a
        failure before it consumed (its store or broker refused it at set-up, as during a
        read-only window) is started again 2 s later, as a unit would."""
        self.twins += 1
        stack = self.c.stack
        login = {} if stack.peer else {"user": stack.db["DB_APP_USER"],
                                       "password": stack.db["DB_APP_PASS"]}
        return TwinRun(self.c, f"campaign-{what}{self.twins}", upto, login)

    def inject_second_consumer(self, f):
        twin = self.twin("twin")

        def check():
            consumed = twin.finish()
            say(self.c.t0, f"  second consumer stored {twin.stored()}, exit {twin.status}, "
                           f"started {twin.starts} times")
            if not consumed:
                raise RuntimeError(f"the second consumer never consumed; see {twin.logs()}")
        return lambda: check

    def inject_mover(self, f):
        # Ahead of what the topic holds now, so that the daemon has not stored it all by the time
        # the writer has set up. It ends by itself once it has stored up to there and moved the
        # position.
        upto = max(self.c.position.last, self.c.pacer.end) + f.params["ahead"]
        twin = self.twin("mover", upto)

        def undo():
            if not twin.ended():
                say(self.c.t0, "  the other writer had not reached its position yet")
            return check

        def check():
            consumed = twin.finish()
            stored = twin.stored()
            self.moved += 1 if stored else 0
            say(self.c.t0, f"  other writer stored {stored} up to {upto}, exit {twin.status}, "
                           f"started {twin.starts} times")
            if not consumed:
                raise RuntimeError(f"the other writer never consumed; see {twin.logs()}")
        return undo

    # The network.

    def port(self, peer):
        c = self.c
        return {"zk": lambda: c.zk_relay.port, "db": lambda: c.db_relay.port,
                "kafka": lambda: port_of(c.stack.kafka["KAFKA_URI"])}[peer]()

    def partition(self, peer, port, tag):
        self.c.nft.drop(port, 100, tag)
        return lambda: self.c.nft.clear(tag)

    def loss(self, peer, f):
        tag = f"loss-{peer}"
        self.c.nft.drop(self.port(peer), f.params["percent"], tag)
        return lambda: self.c.nft.clear(tag)

    def delay(self, peer, f):
        if peer == "kafka":
            broker_rtt(self.c.stack, f.params["ms"])
            return lambda: broker_rtt(self.c.stack, 0)
        relay = self.c.zk_relay if peer == "zk" else self.c.db_relay
        relay.set_delay(f.params["ms"])
        return lambda: relay.set_delay(0)

    def inject_loss_zk(self, f):
        return self.loss("zk", f)

    def inject_loss_db(self, f):
        return self.loss("db", f)

    def inject_loss_kafka(self, f):
        return self.loss("kafka", f)

    def inject_partition_zk(self, f):
        return self.partition("zk", self.port("zk"), "partition-zk")

    def inject_partition_db(self, f):
        return self.partition("db", self.port("db"), "partition-db")

    def inject_partition_kafka(self, f):
        return self.partition("kafka", self.port("kafka"), "partition-kafka")

    def inject_delay_zk(self, f):
        return self.delay("zk", f)

    def inject_delay_db(self, f):
        return self.delay("db", f)

    def inject_delay_kafka(self, f):
        return self.delay("kafka", f)


class Campaign:
    def __init__(self, stack, harness, seed, store):
        self.stack, self.harness, self.seed, self.store = stack, harness, seed, store
        self.t0 = time.monotonic()
        self.nft = Nft()
        work = stack.work
        self.relays = ServiceRelays(stack)
        self.zk_relay, self.db_relay = self.relays.zk, self.relays.db
        if not stack.peer:
            # The application's login: its privileges stop at KYRReporting, so read-only holds.
            harness.set_db_login(stack.db["DB_APP_USER"], stack.db["DB_APP_PASS"])
        stack.ctl("loglevel", BASE_LEVEL)
        self.broker_port = port_of(stack.kafka["KAFKA_URI"])
        for port in (self.zk_relay.port, self.db_relay.port, self.broker_port):
            self.nft.count_connects(port)
        self.log = os.path.join(work, "campaign.log")
        self.service = Service(stack, self.log, self.relays.env, self.t0)
        self.position = None
        self.pacer = None

    def stop(self):
        self.relays.stop()


# Slow peers held for a whole run instead of the nemesis: (what, how to set it up; returns the
# undo).
SLOW_PEERS = {
    "db-delay-500ms": lambda nem: nem.delay("db", nemesis.Fault(None, 0, 0, {"ms": 500})),
    "broker-loss-30%": lambda nem: nem.loss("kafka", nemesis.Fault(None, 0, 0, {"percent": 30})),
}


def run(build, store, minutes, seed, work, condition=None, fixed=None):
    """The campaign (or, with condition, a steady slow-peer run: no nemesis, the condition held
    throughout); returns the exit status."""
    daemon_ports()
    stack = Stack.start(build, work, store=store)
    from harness import Harness
    harness = Harness(stack)
    c = None
    try:
        stack.provision(loglevel=BASE_LEVEL)
        c = Campaign(stack, harness, seed, store)
        return campaign(c, minutes, condition, fixed)
    finally:
        harness.stop_all()
        if c:
            if c.service.pid():
                c.service.stop()
            c.stop()
        Stack.stop(work)


def campaign(c, minutes, condition, fixed=None):
    stack = c.stack
    start = stack.commit_start()
    stream = CampaignStream(c.seed)
    props = stack.kafka_props()
    truth = TruthReader(stack.kafka["KAFKA_URI"], start, stream, props)
    c.position = Position(stack, start)
    c.service.start()
    if not wait_until(alive, 60):
        say(c.t0, f"the service did not come up; see {c.log}")
        return 1
    pacer = c.pacer = Pacer(stack.kafka["KAFKA_URI"], stream, start, nemesis.rates(c.seed),
                            lambda: (c.position.last, truth.next), props)
    nem = Nemesis(c)
    say(c.t0, f"campaign seed {c.seed} on {c.store}: {minutes} min; service up, stream starts")
    pacer.start()
    began = time.monotonic()
    end_at = began + minutes * 60
    steps = 0
    injectable = True
    try:
        if condition:
            undo = condition(nem)
            while time.monotonic() < end_at:
                time.sleep(1)
            undo()
        else:
            plan = nemesis.fixed_schedule(fixed) if fixed else nemesis.schedule(c.seed, c.store)
            for faults, quiet in plan:
                if time.monotonic() >= end_at and not fixed:
                    break
                steps += 1
                try:
                    nem.run_step(faults)
                except Exception as e:  # a kind that cannot be injected fails the campaign
                    say(c.t0, f"FAULT NOT INJECTED (step {steps}: "
                        f"{', '.join(f.kind.name for f in faults)}): {e}")
                    injectable = False
                    break
                time.sleep(quiet)
    finally:
        acked = pacer.stop(120)
    if c.service.pid() is None:
        # Down for a restart (a kill's or the supervisor's): start it now.
        c.service.start()
    end = pacer.end
    say(c.t0, f"stream ended: {pacer.produced} produced, {pacer.acked} on the topic, "
              f"{pacer.failed} failed; rates {min(pacer.rate_seen)}-{max(pacer.rate_seen)}/s; "
              f"held back {pacer.held_back:.0f} s for the readers ({pacer.held_by_store:.0f} s "
              f"for the store); topic end {end}")
    caught_up = wait_until(lambda: (stack.position() or 0) >= end, 300, step=0.2)
    stored_in = time.monotonic() - began
    truth.wait_for(end, 60)
    truth.stop()
    say(c.t0, f"store caught up with the topic: {bool(caught_up)}; {end - start} events stored "
              f"in {stored_in:.0f} s ({(end - start) / stored_in:.0f} a second)")
    took, status = c.service.stop()
    say(c.t0, f"SIGTERM: exit status {status} after {took:.1f} s")
    time.sleep(1)
    return report(c, stream, truth, nem, start, end, acked, injectable, took, status,
                  pacer.produced)


def stored_rows(stack, stream):
    """(Counter of ids per table, Counter of (file id, chunk id)) of the stream's rows."""
    tok, lo, hi = stream.token, stream.job_base, stream.job_base + (1 << 24) - 1
    rows = {t: collections.Counter() for t in ("chunkEventTable", "fileEventTable",
                                               "metadataEventTable", "jobEventTable")}
    chunks = collections.Counter()
    store = stack.store
    if store.kind == "sqlserver":
        for t, key in (("chunkEventTable", "chunkid"), ("fileEventTable", "fileid"),
                       ("metadataEventTable", "fileid"), ("jobEventTable", "jobid")):
            rows[t].update(k for k in (str(r[key]) for r in store.rows(t)) if stream.mine(t, k))
        chunks.update((r["fileid"], r["chunkid"]) for r in store.rows("fileChunkInfoTable")
                      if stream.mine("fileEventTable", r["fileid"]))
        return rows, chunks
    queries = {"chunkEventTable": f"SELECT chunkid FROM KYRReporting.chunkEventTable WHERE "
                                  f"chunkid LIKE 'c{tok}-%'",
               "fileEventTable": f"SELECT fileid FROM KYRReporting.fileEventTable WHERE fileid "
                                 f"LIKE 'f{tok}-%'",
               "metadataEventTable": f"SELECT fileid FROM KYRReporting.metadataEventTable "
                                     f"WHERE fileid LIKE 'm{tok}-%'",
               "jobEventTable": f"SELECT jobid FROM KYRReporting.jobEventTable WHERE "
                                f"CAST(jobid AS UNSIGNED) BETWEEN {lo} AND {hi}"}
    for t, q in queries.items():
        rows[t].update(r[0] for r in store.sql(q))
    chunks.update((r[0], r[1]) for r in store.sql(
        f"SELECT fileid, chunkid FROM KYRReporting.fileChunkInfoTable WHERE fileid LIKE "
        f"'f{tok}-%'"))
    return rows, chunks


def seconds(text):
    """A duration as the service writes it (100ms, 1.6s) in seconds; 0 for another form."""
    try:
        return float(text[:-2]) / 1000 if text.endswith("ms") else float(text[:-1])
    except ValueError:
        return 0


def connections(c):
    """The connection attempts the service (and, to the broker, the run's own clients) made to
    each peer, and the most connections the database accepted within any 10 s."""
    accepts = sorted(c.db_relay.accepts())
    burst = max((sum(1 for b in accepts if a <= b < a + 10) for a in accepts), default=0)
    return (f"connection attempts: ZooKeeper {c.nft.connects(c.zk_relay.port)}, database "
            f"{c.nft.connects(c.db_relay.port)} (accepted {len(accepts)}, at most {burst} "
            f"within 10 s), broker {c.nft.connects(c.broker_port)} (the run's producer and "
            f"reader included)")


LINE = re.compile(r'level="(error|warn|warning)" msg="((?:[^"\\]|\\.)*)"')


def error_lines(path):
    """The log's error and warning lines by kind (numbers as N), most frequent first."""
    kinds = collections.Counter()
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            m = LINE.search(line)
            if m:
                kinds[(m.group(1), re.sub(r"\d+", "N", m.group(2))[:110])] += 1
    return kinds.most_common()


def report(c, stream, truth, nem, start, end, acked, injectable, took, status, produced):
    stack = c.stack
    stored_position = stack.position()
    committed, _ = stack.committed()
    topic_end = stack.end_offset()
    lost, dup, partial, lines = compare(truth.truth, stored_rows(stack, stream))
    print("\n== the topic read back against the store")
    print("\n".join(lines))
    if truth.gaps:
        print(f"  the truth reader missed offsets (the broker dropped them): {truth.gaps[:5]}")
    positions_ok = stored_position == committed == topic_end
    print(f"== positions: stored {stored_position}, Kafka commit {committed}, topic end "
          f"{topic_end}: {'equal' if positions_ok else 'NOT EQUAL'}")
    print("== faults by kind: " + ", ".join(f"{k} {n}" for k, n in sorted(nem.counts.items()))
          + (f" (other writers that stored part of the daemon's events: {nem.moved})"
             if nem.counts["mover"] else ""))
    print(f"== service: {c.service.starts} starts, ended by itself {len(c.service.exits)} times "
          f"{[s for _, s in c.service.exits]}; peak threads {c.service.peak_threads}, peak "
          f"descriptors {c.service.peak_fds}; stop after SIGTERM {took:.1f} s, status {status}")
    dead = os.path.join(stack.service_dir, "deadletter")
    dead = os.listdir(dead) if os.path.isdir(dead) else []
    print(f"== dead-letter files: {len(dead)}")
    print("== " + connections(c))
    retries = re.findall(r"still failing at offset \d+ \(attempt (\d+)\), next in ([\d.]+m?s)",
                         open(c.log, "rb").read().decode("utf-8", "replace"))
    print(f"== the store's retries of a batch: {len(retries)} (longest wait "
          f"{max((w for _, w in retries), key=seconds, default='none')})")
    print("== error and warning lines by kind:")
    for (level, text), n in error_lines(c.log)[:20]:
        print(f"  {n:6} {level:5} {text}")
    faults = sum(nem.counts.values())
    ok = (lost == 0 and dup == 0 and partial == 0 and positions_ok and injectable and acked
          and not truth.gaps and status == 0 and took <= STOP_BOUND and not dead)
    print(f"== checks beyond the events: positions equal {positions_ok}, every fault injected "
          f"{injectable}, every event acknowledged {bool(acked)}, truth complete "
          f"{not truth.gaps}, clean stop {status == 0 and took <= STOP_BOUND}: "
          f"{'ok' if ok else 'FAILED'}")
    print(f"campaign seed {c.seed}: {truth.truth.events} events, {faults} faults, lost {lost}, "
          f"duplicated {dup}, partial {partial}, peak RSS {c.service.peak_rss / 1024:.1f} MiB",
          flush=True)
    return 0 if ok else 1
