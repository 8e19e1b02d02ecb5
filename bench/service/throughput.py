#!/usr/bin/python3
"""The service's throughput against its ceiling, in one run on a private loopback stack.

  throughput.py BUILD [--events N] [--work DIR]

1. Feeds N mixed events (chunk, file with two chunks, metadata, job) to the running service
   through the development broker, in windows of at most 10,000 events (the broker keeps 5 MiB
   per partition): the next window goes once the committed position reached the end of the last.
2. Measures the service from the first event produced to the last row stored: events/s, rows/s,
   peak RSS.
3. Measures the ceiling on the same database: a plain prepared single-row autocommit insert loop
   of the same rows (bench-insert-ceiling).
4. Measures the raw consume rate of the same windows with a plain librdkafka poll loop
   (bench-raw-consume).
Prints the figures as a table.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "faults"))
from events import Stream  # noqa: E402
from stack import Stack, wait_until  # noqa: E402

WINDOW = 10000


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


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--work")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = a.work or tempfile.mkdtemp(prefix="tallimer-bench.")
    stack = Stack.start(build, work)
    try:
        stack.provision(loglevel="error")
        stream = Stream(a.events)
        start = stack.commit_start()
        proc = stack.start_service(os.path.join(work, "tallimer.log"))
        wait_until(lambda: os.path.exists(f"/proc/{proc.pid}"), 5)
        # The service is consuming once a first marker event is stored.
        marker = Stream(1)
        stack.produce(marker.messages(0, 1))
        if not wait_until(lambda: marker.complete(stack), 60):
            raise SystemExit("the service did not store the first event; see " + work)
        start += 1

        # Messages are made before the clock starts: the figure is the service's, not Python's.
        batches = [stream.messages(first, first + WINDOW) for first in range(0, stream.n, WINDOW)]
        t0 = time.monotonic()
        windows = []
        for batch in batches:
            stack.produce(batch)
            end = stack.end_offset()
            windows.append(end)
            wait_until(lambda: stack.committed()[0] >= end, 600, step=0.1)
        wait_until(lambda: stream.complete(stack), 120, step=0.2)
        service_s = time.monotonic() - t0
        rss = peak_rss_kib(proc.pid)
        table, lost, dup = stream.report(stack)
        proc.terminate()
        proc.wait(60)

        # The ceiling: the same rows (of a fresh stream, so ids stay unique) inserted one by one.
        ceiling_stream = Stream(a.events)
        rows = [r for i in range(ceiling_stream.n) for r in rows_of(ceiling_stream.event(i))]
        data = "".join("\t".join(r) + "\n" for r in rows).encode()
        out = subprocess.run([os.path.join(build, "bench", "service", "bench-insert-ceiling"),
                              stack.db["DB_HOST"], stack.db["DB_PORT"], stack.db["DB_USER"],
                              "KYRReporting"], input=data, stdout=subprocess.PIPE, check=True,
                             env={**os.environ, "CEILING_PASS": stack.db["DB_PASS"]}).stdout
        ceiling_rows, ceiling_s, _ = out.split()
        ceiling_rows, ceiling_s = int(ceiling_rows), float(ceiling_s)

        raw = subprocess.run([os.path.join(build, "bench", "service", "bench-raw-consume"),
                              stack.kafka["KAFKA_URI"], "ReportingEvents",
                              str(windows[-1] - min(stream.n, WINDOW)), str(windows[-1] - 1)],
                             stdout=subprocess.PIPE, check=True).stdout.split()
        raw_n, raw_s = int(raw[0]), float(raw[1])

        service_rows = len(rows)
        print(f"\nstored: lost {lost}, duplicated {dup}\n{table}\n")
        print(f"{'measure':44} {'count':>9} {'seconds':>9} {'per second':>11}")
        print(f"{'service: events, first produced to last stored':44} {stream.n:9} "
              f"{service_s:9.2f} {stream.n / service_s:11.0f}")
        print(f"{'service: rows':44} {service_rows:9} {service_s:9.2f} "
              f"{service_rows / service_s:11.0f}")
        print(f"{'ceiling: prepared single-row inserts (rows)':44} {ceiling_rows:9} "
              f"{ceiling_s:9.2f} {ceiling_rows / ceiling_s:11.0f}")
        print(f"{'raw librdkafka poll loop (last window)':44} {raw_n:9} {raw_s:9.2f} "
              f"{raw_n / raw_s:11.0f}")
        print(f"\nservice/ceiling (rows/s): {(service_rows / service_s) / (ceiling_rows / ceiling_s):.3f}")
        print(f"peak RSS of tallimer: {rss / 1024:.1f} MiB")
    finally:
        Stack.stop(work)


if __name__ == "__main__":
    main()
