#!/usr/bin/python3
"""The service's throughput and latency against the database's ceilings, in one run on a private
loopback stack.

  throughput.py BUILD [--events N] [--ceiling-rows N] [--work DIR]

1. Throughput of a backlog: N mixed events (chunk, file with two chunks, metadata, job),
   zstd-compressed on the broker as the product's producers send them, are produced while the
   running service is stopped (SIGSTOP), in kcat runs of at most 4 MiB; the backlog must fit the
   development broker's 5 MiB per partition (compressed): about 90,000 events do. The service is
   continued (SIGCONT) and the drain is timed until the store's position (consumerOffsetTable,
   read every few milliseconds over one client session) reaches the end (events/s, rows/s).
   Checks that every event was stored once, reads the service's peak RSS from /proc, splits the
   drain into the time inside the batch transactions (the service's
   tallimer_db_transaction_seconds) and the rest, and gives the CPU time per event of the service
   and of the database server.
   Before the clock runs, as many rows again are put into the tables untimed (by the array
   ceiling below): InnoDB grows a young table's file a megabyte at a time and syncs the file at
   each step (about 400 extra syncs for the first 135,000 rows), which a production database's
   tables are long past. Without this the drain, timed first, pays for growing every table and the
   ceilings, timed later, do not. The server's file syncs of each timed phase are printed.
2. Ceilings on the same database: the same kind of rows inserted by plain Connector/C loops
   (bench-insert-ceiling): prepared single-row autocommit INSERTs, the same with a COMMIT every
   1,000 rows, and array binding of 1,000 rows per execute with a COMMIT each.
3. The raw consume rate of the last window with a plain librdkafka poll loop (bench-raw-consume),
   with librdkafka's default read-ahead and with the service's bounds.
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
from stack import PositionPoller, Stack, samples, scrape, wait_until  # noqa: E402

WINDOW_BYTES = 4 << 20  # values plus a generous 70 bytes of record overhead each
LONE_EVENTS = 20
# The consumer settings of the service that bound what it fetches ahead.
SERVICE_READ_AHEAD = ("max.partition.fetch.bytes=1048576", "queued.min.messages=100000",
                      "queued.max.messages.kbytes=16384")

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


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def metric(name):
    """A sample of the service's /metrics (0 when absent)."""
    return samples(scrape()[2]).get(name, 0.0)


def server_pid(stack):
    with open(os.path.join(stack.db["DB_DIR"], "mariadbd.pid")) as f:
        return int(f.read())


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
    deadline = time.monotonic() + seconds
    while True:
        at = poller.read()
        if at is not None and at >= end:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


def server_status(stack, name):
    return int(stack.sql(f"SHOW GLOBAL STATUS LIKE '{name}'")[0][1])


def file_syncs(stack):
    """The database server's file syncs so far (redo log and data files)."""
    return server_status(stack, "Innodb_data_fsyncs")


def settle(stack, seconds=60):
    """Has the server write out its dirty pages and move its checkpoint up, so that every timed
    phase starts from the same state: what the phase before left (up to ~10 MiB of a 16 MiB
    redo log) would otherwise be flushed inside the next one. Returns whether it settled."""
    pct = stack.sql("SELECT @@GLOBAL.innodb_max_dirty_pages_pct")[0][0]
    stack.sql("SET GLOBAL innodb_max_dirty_pages_pct = 0")
    try:
        return wait_until(lambda: server_status(stack, "Innodb_buffer_pool_pages_dirty") == 0 and
                          server_status(stack, "Innodb_checkpoint_age") < (1 << 20),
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


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--events", type=int, default=90_000)
    ap.add_argument("--ceiling-rows", type=int, default=30_000,
                    help="rows of the two one-row-per-execute ceilings (array binding: all)")
    ap.add_argument("--work")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = a.work or tempfile.mkdtemp(prefix="tallimer-bench.")
    stack = Stack.start(build, work)
    poller = None
    try:
        stack.provision(loglevel="error")
        stream = Stream(a.events)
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
        warm = ceiling(build, stack, "array1000", rows(stream.n))
        warm_syncs = file_syncs(stack) - syncs

        # Messages are made before the clock starts: the figure is the service's, not Python's.
        windows = windows_of(stream.messages(0, stream.n))
        # One client asks for the partition's watermarks (a new one costs ~0.1 s).
        from confluent_kafka import Consumer, TopicPartition
        watermarks = Consumer({"bootstrap.servers": stack.kafka["KAFKA_URI"],
                               "group.id": "tallimer-probe"})
        partition = TopicPartition("ReportingEvents", 0)
        watermarks.get_watermark_offsets(partition, timeout=10)
        db_pid = server_pid(stack)
        start = watermarks.get_watermark_offsets(partition, timeout=10)[1]
        # The service is idle (the marker is stored): its transaction figures stand still.
        txn0, batches0 = (metric("tallimer_db_transaction_seconds_sum"),
                          metric("tallimer_db_transaction_seconds_count"))
        os.kill(proc.pid, signal.SIGSTOP)
        t = time.monotonic()
        for window in windows:
            stack.produce(window, compression="zstd")
        producing = time.monotonic() - t
        end = watermarks.get_watermark_offsets(partition, timeout=10)[1]
        low = watermarks.get_watermark_offsets(partition, timeout=10)[0]
        if low > start:
            raise SystemExit(f"the backlog outgrew the broker's retention (offsets {start} to "
                             f"{low} dropped): use fewer --events")
        settled = settle(stack)
        syncs = file_syncs(stack)
        t0, cpu0, db_cpu0 = time.monotonic(), cpu_seconds(proc.pid), cpu_seconds(db_pid)
        os.kill(proc.pid, signal.SIGCONT)
        if not wait_position(poller, end, 600):
            raise SystemExit("the backlog was not stored; see " + work)
        service_s = time.monotonic() - t0
        service_cpu = cpu_seconds(proc.pid) - cpu0
        db_cpu = cpu_seconds(db_pid) - db_cpu0
        drain_syncs = file_syncs(stack) - syncs
        inside = metric("tallimer_db_transaction_seconds_sum") - txn0
        batches = metric("tallimer_db_transaction_seconds_count") - batches0
        watermarks.close()
        rss = peak_rss_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        table, lost, dup = stream.report(stack)

        def raw(*settings):
            out = subprocess.run([os.path.join(build, "bench", "service", "bench-raw-consume"),
                                  stack.kafka["KAFKA_URI"], "ReportingEvents",
                                  str(end - len(windows[-1])), str(end - 1),
                                  *settings], stdout=subprocess.PIPE, check=True).stdout.split()
            return int(out[0]), float(out[1])
        raws = [("raw librdkafka poll loop (last window)", *raw()),
                ("the same, the service's read-ahead bounds", *raw(*SERVICE_READ_AHEAD))]

        received, e2e, polled = lone_events(stack, work, poller)

        # The ceilings: the same rows (of fresh streams, so ids stay unique).
        few = a.ceiling_rows * 2 // 3  # events: 1.5 rows each
        ceilings, ceiling_syncs = [], {}
        for label, mode, r in (
                ("ceiling: single-row INSERT, autocommit", "autocommit", rows(few)),
                ("ceiling: single-row INSERT, COMMIT per 1,000", "commit1000", rows(few)),
                ("ceiling: array binding 1,000 rows, COMMIT each", "array1000", rows(stream.n))):
            settled = settle(stack) and settled
            syncs = file_syncs(stack)
            ceilings.append((label, *ceiling(build, stack, mode, r)))
            ceiling_syncs[mode] = file_syncs(stack) - syncs

        service_rows = sum(len(rows_of(stream.event(i))) for i in range(stream.n))
        print(f"\nstored: lost {lost}, duplicated {dup}\n{table}\n")
        print(f"{'measure':48} {'count':>9} {'seconds':>9} {'per second':>11}")
        print(f"{'service: events of the backlog, drained':48} {stream.n:9} "
              f"{service_s:9.2f} {stream.n / service_s:11.0f}")
        print(f"{'service: rows':48} {service_rows:9} {service_s:9.2f} "
              f"{service_rows / service_s:11.0f}")
        for label, n, secs in ceilings:
            print(f"{label:48} {n:9} {secs:9.2f} {n / secs:11.0f}")
        for label, n, secs in raws:
            print(f"{label:48} {n:9} {secs:9.2f} {n / secs:11.0f}")
        array_rate = ceilings[2][1] / ceilings[2][2]
        print(f"\nwarm-up before the clock: {warm[0]} rows in {warm[1]:.2f} s with "
              f"{warm_syncs} file syncs of the server; then the drain {drain_syncs}, the array "
              f"ceiling {ceiling_syncs['array1000']}")
        if not settled:
            print("the server did not write out its dirty pages within 60 s before every timed "
                  "phase: the figures are less comparable")
        print(f"backlog: {len(windows)} kcat runs of at most {WINDOW_BYTES >> 20} MiB, "
              f"{producing:.2f} s to produce, before the drain")
        print(f"service/array-binding ceiling (rows/s): "
              f"{(service_rows / service_s) / array_rate:.3f} (goal >= 0.8)")
        print(f"batch transactions: {batches:.0f} ({stream.n / max(batches, 1):.0f} events each); "
              f"inside them {inside:.2f} s of the {service_s:.2f} s drain; the store stage waited "
              f"{service_s - inside:.2f} s for the next batch (taken and prepared meanwhile)")
        print(f"CPU time of tallimer meanwhile: {service_cpu:.2f} s "
              f"({service_cpu / service_s:.0%} of one core, "
              f"{service_cpu / stream.n * 1e6:.1f} us per event)")
        print(f"CPU time of the database server meanwhile: {db_cpu:.2f} s "
              f"({db_cpu / service_s:.0%} of one core, {db_cpu / stream.n * 1e6:.1f} us per event)")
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
