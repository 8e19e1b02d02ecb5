#!/usr/bin/python3
"""The service's throughput and latency against the database's ceilings, in one run on a private
loopback stack.

  throughput.py BUILD [--events N] [--rounds N] [--ceiling-rows N] [--work DIR]

1. Throughput of a backlog, in --rounds rounds (3): N mixed events (chunk, file with two chunks,
   metadata, job), zstd-compressed on the broker as the product's producers send them, are
   produced while the running service is stopped (SIGSTOP), in kcat runs of at most 4 MiB; the
   backlog must fit the development broker's 5 MiB per partition (compressed), as the default
   --events does. The service is continued (SIGCONT) and the drain is timed until the store's
   position (consumerOffsetTable, read over one client session every 2 to 50 ms, the more often
   the nearer the end) reaches the end (events/s, rows/s). Right after each drain the same number
   of rows is inserted by the array-binding ceiling (2.), so that both figures of a round see the
   machine as it was then; a round's ratio is the service's rows/s over the ceiling's, and the
   median of the rounds is the figure. Checks that every event was stored once, reads the
   service's peak RSS from /proc, splits each drain into the time inside the batch transactions
   (the service's tallimer_db_transaction_seconds) and the rest, and gives the CPU time per event
   of the service and of the database server.
   Before the first round, as many rows again are put into the tables untimed (by the array
   ceiling): InnoDB grows a young table's file a megabyte at a time and syncs the file at each
   step, which a production database's tables are long past. Without this the first drain pays
   for growing every table and the ceiling does not. Before every timed phase the server writes
   out its dirty pages (settle), so that no phase flushes what the one before left. The server's
   file syncs of each timed phase are printed.
2. Ceilings on the same database: the same kind of rows inserted by plain Connector/C loops
   (bench-insert-ceiling): array binding of 1,000 rows per execute with a COMMIT each (in every
   round), and once prepared single-row autocommit INSERTs and the same with a COMMIT every 1,000
   rows.
3. The raw consume rate of the last window with a plain librdkafka poll loop (bench-raw-consume),
   with librdkafka's default read-ahead and with the service's own fetch settings (read-ahead
   bounds included), which bench-raw-consume takes from the service's consumer code and which
   are printed.
4. Latency of lone events, the service running under strace (network system calls only): from
   the consumer's read of the fetch response that carries the event to the answer to the COMMIT
   of its transaction, and from the producer's send to that answer; median of 20.
Prints the figures as a table.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "faults"))
from events import Stream  # noqa: E402
from stack import Stack, daemon_ports, samples, scrape, wait_until  # noqa: E402
from stackctl import PositionPoller, cpu_seconds, peak_rss_kib  # noqa: E402

WINDOW_BYTES = 4 << 20  # values plus a generous 70 bytes of record overhead each
LONE_EVENTS = 20

def utc_text(rfc3339):
    """The two time points the stream uses, as the MySQL text of their instant in UTC."""
    return {"2024-03-05T07:08:09.5+02:00": "2024-03-05 05:08:09.5",
            "2024-03-05T08:00:00Z": "2024-03-05 08:00:00"}[rfc3339]


def rows_of(event):
    """The rows the service stores for one event, as (table, values...) in insert order."""
    b = lambda v: "1" if v else "0"
    if "chunkid" in event:
        e = event
        return [("chunkEventTable", e["chunkid"], e["objectid"], e["targetname"],
                 str(e["targetid"]), e["bucketname"], str(e["size"]), str(e["usecount"]),
                 e["timestamp"], b(e["isupload"]))]
    if "file_id" in event:
        e = event
        rows = [("fileChunkInfoTable", e["file_id"], c["chunkid"], str(c["offset"]))
                for c in e["chunkids"]]
        rows.append(("fileEventTable", e["file_id"], str(e["file_job_id"]), e["jobstarttime"],
                     e["jobendtime"], str(e["tier_id"]), e["agentname"], e["vol_name"],
                     e["target_name"], str(e["target_id"]), e["bucket_name"],
                     str(e["file_size"]), e["time_stamp"], b(e["is_upload"]),
                     b(e["is_delete"])))
        return rows
    if "fileid" in event:
        e = event
        return [("metadataEventTable", e["fileid"], e["parentid"], e["name"],
                 str(e["meta_job_id"]), b(e["isfile"]))]
    e = event
    return [("jobEventTable", str(e["ID"]), str(e["Instance"]), str(e["ClTierID"]),
             utc_text(e["StartTime"]), utc_text(e["EndTime"]), e["Status"], e["ErrorDetails"],
             e["TriggerSource"], str(e["FilesMigrated"]), str(e["DataSize"]),
             utc_text(e["LastUpdateTime"]))]


def metric(name):
    """A sample of the service's /metrics (0 when absent)."""
    return samples(scrape()[2]).get(name, 0.0)


def windows_of(messages):
    """Splits messages into consecutive windows of at most WINDOW_BYTES."""
    out, size = [[]], 0
    for m in messages:
        if out[-1] and size + len(m) + 70 > WINDOW_BYTES:
            out.append([])
            size = 0
        out[-1].append(m)
        size += len(m) + 70
    return out


def wait_position(poller, end, seconds, step=0.005):
    """Reads the position until it reaches end (True) or seconds pass (False); step is the pause
    between reads, or a function of the position read (None before the first row) giving it."""
    deadline = time.monotonic() + seconds
    while True:
        at = poller.read()
        if at is not None and at >= end:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step(at) if callable(step) else step)


def wait_drained(poller, start, end, seconds):
    """wait_position for a drain from start to end, with fewer reads: each read is a query the
    server answers while it stores the service's rows (the ceilings run without one), so reads
    come about four times per the time the rate so far leaves for the rest, between 2 and 50 ms
    apart."""
    t0 = time.monotonic()

    def step(at):
        done = (at or start) - start
        left = (end - start - done) * (time.monotonic() - t0) / done if done > 0 else 0.08
        return min(0.05, max(0.002, left / 4))
    return wait_position(poller, end, seconds, step)


def file_syncs(stack):
    """The database server's file syncs so far (redo log and data files)."""
    return stack.store.status("Innodb_data_fsyncs")


def settle(stack, seconds=60):
    """Has the server write out its dirty pages and move its checkpoint up, so that every timed
    phase starts from the same state: what the phase before left in the redo log would otherwise
    be flushed inside the next one. Returns whether it settled."""
    pct = stack.sql("SELECT @@GLOBAL.innodb_max_dirty_pages_pct")[0][0]
    stack.sql("SET GLOBAL innodb_max_dirty_pages_pct = 0")
    try:
        return wait_until(lambda: stack.store.status("Innodb_buffer_pool_pages_dirty") == 0 and
                          stack.store.status("Innodb_checkpoint_age") < (1 << 20),
                          seconds, step=0.05)
    finally:
        stack.sql(f"SET GLOBAL innodb_max_dirty_pages_pct = {pct}")


def ceiling(build, stack, mode, rows):
    data = "".join("\t".join(r) + "\n" for r in rows).encode()
    out = subprocess.run([os.path.join(build, "bench", "service", "bench-insert-ceiling"), mode,
                          stack.db["DB_HOST"], stack.db["DB_PORT"], stack.db["DB_USER"],
                          "KYRReporting"], input=data, stdout=subprocess.PIPE, check=True,
                         env={**os.environ, "CEILING_PASS": stack.db["DB_PASS"]}).stdout
    n, secs, _ = out.split()
    return int(n), float(secs)


LINE = re.compile(rb"^(\d+) +(\d+\.\d+) (.*)$")


def trace_latencies(trace, sends):
    """From an strace -f -ttt log of network system calls: per lone event (its id and the
    producer's send time), the time from the read that carried it to the answer to the next
    COMMIT, and from the producer's send to that answer."""
    with open(trace, "rb") as f:
        lines = [m.groups() for m in map(LINE.match, f.read().splitlines()) if m]
    lines = [(int(pid), float(t), rest) for pid, t, rest in lines]
    received, ends = [], []
    for key, sent in sends:
        key = key.encode()
        i = next(i for i, (_, _, rest) in enumerate(lines)
                 if key in rest and (rest.startswith(b"recv") or rest.startswith(b"read") or
                                     rest.startswith(b"<... recv") or
                                     rest.startswith(b"<... read")))
        t_read = lines[i][1]
        j = next(j for j in range(i, len(lines))
                 if lines[j][2].startswith(b"sendto(") and b"COMMIT" in lines[j][2])
        pid = lines[j][0]
        k = next(k for k in range(j + 1, len(lines))
                 if lines[k][0] == pid and re.search(rb"^(recvfrom\(|read\(|<\.\.\. (recvfrom|read)"
                                                     rb" resumed).* = [1-9]\d*$", lines[k][2]))
        received.append(lines[k][1] - t_read)
        ends.append(lines[k][1] - sent)
    return received, ends


def lone_events(stack, work, poller):
    """Runs the service under strace and sends LONE_EVENTS chunk events one at a time."""
    from confluent_kafka import Producer
    trace = os.path.join(work, "lone.strace")
    wrapper = ["strace", "-f", "--seccomp-bpf", "-ttt", "-s", "65535", "-o", trace,
               "-e", "trace=recvfrom,recvmsg,sendto,sendmsg,read,write,readv,writev", "--"]
    proc = stack.start_service(os.path.join(work, "tallimer-lone.log"), wrapper=wrapper)
    try:
        marker = Stream(1)
        stack.produce(marker.messages(0, 1))
        if not wait_until(lambda: marker.complete(stack), 60):
            raise SystemExit("the traced service did not store the first event; see " + work)
        producer = Producer({"bootstrap.servers": stack.kafka["KAFKA_URI"], "linger.ms": 0})
        # One event connects the producer before the clock runs.
        producer.produce("ReportingEvents", Stream(1).messages(0, 1)[0], partition=0)
        producer.flush(10)
        wait_position(poller, stack.end_offset(), 30)
        stream = Stream(LONE_EVENTS)
        sends, polled = [], []
        for i in range(LONE_EVENTS):
            end = stack.end_offset() + 1
            value = stream.messages(i, i + 1)[0]
            sent = time.time()
            producer.produce("ReportingEvents", value, partition=0)
            producer.flush(10)
            if not wait_position(poller, end, 30, step=0.001):
                raise SystemExit("a lone event was not stored; see " + work)
            polled.append(time.time() - sent)
            # A text only this event's value holds, as strace writes it (quotes escaped).
            e = stream.event(i)
            sends.append((f':{e["ID"]},' if "ID" in e else f'{stream.run}-{i}\\"', sent))
            time.sleep(0.4)
    finally:
        # strace's child runs tallimer in the end (unshare and sh exec it).
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            for pid in f.read().split():
                os.kill(int(pid), signal.SIGTERM)
        proc.wait(60)
    received, ends = trace_latencies(trace, sends)
    return received, ends, polled


class Drain:
    """One timed drain of a backlog of n fresh events by the running service (proc)."""

    def __init__(self, stack, proc, poller, watermarks, n):
        from confluent_kafka import TopicPartition
        partition = TopicPartition("ReportingEvents", 0)
        self.stream = Stream(n)
        # Messages are made before the clock starts: the figure is the service's, not Python's.
        self.windows = windows_of(self.stream.messages(0, n))
        db_pid = stack.store.pid()
        start = watermarks.get_watermark_offsets(partition, timeout=10)[1]
        # The service is idle (all before is stored): its transaction figures stand still.
        txn0, batches0 = (metric("tallimer_db_transaction_seconds_sum"),
                          metric("tallimer_db_transaction_seconds_count"))
        os.kill(proc.pid, signal.SIGSTOP)
        t = time.monotonic()
        for window in self.windows:
            stack.produce(window, compression="zstd")
        self.producing = time.monotonic() - t
        self.end = watermarks.get_watermark_offsets(partition, timeout=10)[1]
        low = watermarks.get_watermark_offsets(partition, timeout=10)[0]
        if low > start:
            raise SystemExit(f"the backlog outgrew the broker's retention (offsets {start} to "
                             f"{low} dropped): use fewer --events")
        self.settled = settle(stack)
        syncs = file_syncs(stack)
        t0, cpu0, db_cpu0 = time.monotonic(), cpu_seconds(proc.pid), cpu_seconds(db_pid)
        os.kill(proc.pid, signal.SIGCONT)
        if not wait_drained(poller, start, self.end, 600):
            raise SystemExit("the backlog was not stored; see " + stack.work)
        self.seconds = time.monotonic() - t0
        self.cpu = cpu_seconds(proc.pid) - cpu0
        self.db_cpu = cpu_seconds(db_pid) - db_cpu0
        self.syncs = file_syncs(stack) - syncs
        self.inside = metric("tallimer_db_transaction_seconds_sum") - txn0
        self.batches = metric("tallimer_db_transaction_seconds_count") - batches0
        self.rows = sum(len(rows_of(self.stream.event(i))) for i in range(n))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--events", type=int, default=90_000)
    ap.add_argument("--rounds", type=int, default=3,
                    help="drains, each followed at once by the array-binding ceiling")
    ap.add_argument("--ceiling-rows", type=int, default=30_000,
                    help="rows of the two one-row-per-execute ceilings (array binding: all)")
    ap.add_argument("--work")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = a.work or tempfile.mkdtemp(prefix="tallimer-bench.")
    daemon_ports()  # before the stack: the development broker lives an hour
    stack = Stack.start(build, work)
    poller = None
    try:
        stack.provision(loglevel="error")
        stack.commit_start()
        proc = stack.start_service(os.path.join(work, "tallimer.log"))
        wait_until(lambda: os.path.exists(f"/proc/{proc.pid}"), 5)
        # The service is consuming once a first marker event is stored.
        marker = Stream(1)
        stack.produce(marker.messages(0, 1))
        if not wait_until(lambda: marker.complete(stack), 60):
            raise SystemExit("the service did not store the first event; see " + work)
        poller = PositionPoller(stack)

        # The tables are grown past their first megabytes untimed (see above).
        def rows(n):
            s = Stream(n)
            return [r for i in range(s.n) for r in rows_of(s.event(i))]
        syncs = file_syncs(stack)
        warm = ceiling(build, stack, "array1000", rows(a.events))
        warm_syncs = file_syncs(stack) - syncs

        # One client asks for the partition's watermarks in every round: a new one is slow to make.
        from confluent_kafka import Consumer
        watermarks = Consumer({"bootstrap.servers": stack.kafka["KAFKA_URI"],
                               "group.id": "tallimer-probe"})
        rounds = []
        for _ in range(a.rounds):
            d = Drain(stack, proc, poller, watermarks, a.events)
            # The array ceiling right after, so that both see the machine as it is now.
            d.settled = settle(stack) and d.settled
            syncs = file_syncs(stack)
            d.ceiling = ceiling(build, stack, "array1000", rows(a.events))
            d.ceiling_syncs = file_syncs(stack) - syncs
            d.ratio = (d.rows / d.seconds) / (d.ceiling[0] / d.ceiling[1])
            rounds.append(d)
        watermarks.close()
        rss = peak_rss_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        reports = [d.stream.report(stack) for d in rounds]
        last = rounds[-1]

        def raw(*options):
            """The raw poll loop over the last window: (messages, seconds, settings it used)."""
            out = subprocess.run([os.path.join(build, "bench", "service", "bench-raw-consume"),
                                  stack.kafka["KAFKA_URI"], "ReportingEvents",
                                  str(last.end - len(last.windows[-1])), str(last.end - 1),
                                  *options], stdout=subprocess.PIPE, check=True).stdout.decode()
            figures, settings = out.splitlines()[:2]
            n, secs, _ = figures.split()
            return int(n), float(secs), settings.removeprefix("settings:").strip()
        plain, service = raw(), raw("--service-fetch")
        raws = [("raw librdkafka poll loop (last window)", *plain[:2]),
                ("the same, the service's fetch settings", *service[:2])]

        received, e2e, polled = lone_events(stack, work, poller)

        # The one-row ceilings: the same rows (of fresh streams, so ids stay unique).
        few = a.ceiling_rows * 2 // 3  # events: 1.5 rows each
        ceilings = [(label, *ceiling(build, stack, mode, rows(few))) for label, mode in (
            ("ceiling: single-row INSERT, autocommit", "autocommit"),
            ("ceiling: single-row INSERT, COMMIT per 1,000", "commit1000"))]

        for table, lost, dup in reports:
            print(f"\nstored: lost {lost}, duplicated {dup}\n{table}")
        print(f"\n{'measure':48} {'count':>9} {'seconds':>9} {'per second':>11}")
        for r, d in enumerate(rounds):
            print(f"{f'round {r + 1}: service, events of the backlog':48} {d.stream.n:9} "
                  f"{d.seconds:9.2f} {d.stream.n / d.seconds:11.0f}")
            print(f"{f'round {r + 1}: service, rows':48} {d.rows:9} {d.seconds:9.2f} "
                  f"{d.rows / d.seconds:11.0f}")
            n, secs = d.ceiling
            print(f"{f'round {r + 1}: ceiling, array binding 1,000 rows':48} {n:9} {secs:9.2f} "
                  f"{n / secs:11.0f}")
        for label, n, secs in ceilings + raws:
            print(f"{label:48} {n:9} {secs:9.2f} {n / secs:11.0f}")
        print(f"\nthe service's fetch settings (its consumer's own): {service[2]}")
        print(f"warm-up before the clock: {warm[0]} rows in {warm[1]:.2f} s with "
              f"{warm_syncs} file syncs of the server")
        if not all(d.settled for d in rounds):
            print("the server did not write out its dirty pages within 60 s before every timed "
                  "phase: the figures are less comparable")
        for r, d in enumerate(rounds):
            print(f"round {r + 1}: service/array-binding ceiling (rows/s) {d.ratio:.3f}; backlog "
                  f"of {len(d.windows)} kcat runs of at most {WINDOW_BYTES >> 20} MiB, "
                  f"{d.producing:.2f} s to produce; file syncs of the server: drain {d.syncs}, "
                  f"ceiling {d.ceiling_syncs}")
            print(f"  batch transactions: {d.batches:.0f} ({d.stream.n / max(d.batches, 1):.0f} "
                  f"events each); inside them {d.inside:.2f} s of the {d.seconds:.2f} s drain; the "
                  f"store stage waited {d.seconds - d.inside:.2f} s for the next batch (taken and "
                  f"prepared meanwhile)")
            print(f"  CPU time of tallimer meanwhile: {d.cpu:.2f} s ({d.cpu / d.seconds:.0%} of "
                  f"one core, {d.cpu / d.stream.n * 1e6:.1f} us per event); of the database "
                  f"server: {d.db_cpu:.2f} s ({d.db_cpu / d.seconds:.0%}, "
                  f"{d.db_cpu / d.stream.n * 1e6:.1f} us per event)")
        print(f"service/array-binding ceiling (rows/s), median of {len(rounds)} rounds: "
              f"{statistics.median(d.ratio for d in rounds):.3f} (goal >= 0.8)")
        print(f"peak RSS of tallimer: {rss / 1024:.1f} MiB (goal <= 64)")
        ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms, max {max(xs) * 1000:.1f} ms"
        print(f"lone events ({LONE_EVENTS}), read by the consumer to the COMMIT answered: "
              f"{ms(received)} (goal <= 10)")
        print(f"lone events, producer's send to the COMMIT answered: {ms(e2e)}")
        print(f"lone events, producer's send to the position row read (1 ms polls): {ms(polled)}")
    finally:
        if poller:
            poller.close()
        Stack.stop(work)


if __name__ == "__main__":
    main()
