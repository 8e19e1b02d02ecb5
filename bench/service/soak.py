#!/usr/bin/python3
"""A soak run for operators: the real service on a private loopback stack, fed realistic events
at a steady rate for a long time, with a database outage and a broker outage on the way.

  soak.py BUILD [--rate 500] [--minutes 10] [--db-outage 15] [--broker-outage 5]
                [--interval 1] [--gap-share 0.10] [--gap-min 500] [--work DIR] [--png PATH]

A producer thread paces a mixed stream (chunk, file with two chunks, metadata, job events) at
--rate events/s, handing what is due to a librdkafka producer every 100 ms. The database is
stopped for --db-outage seconds a third of the way in and the broker taken down for
--broker-outage seconds two thirds of the way in (0 leaves either out). Every --interval seconds
a sampler records the events produced, the store's position (events stored), the backlog
(produced minus stored), the service's own lag gauges (in messages and in time) and the age of its
newest-offset reading, and the service's RSS, open descriptors and threads from /proc. After the
last event it waits for the backlog to drain and checks that every event was stored exactly once.

The summary holds the largest gap between the lag gauge in messages and the backlog, and each
stretch of samples in which the gap exceeded both --gap-share of the backlog and --gap-min
messages, with how long it lasted. The gauge is compared with what the partition holds and the
store does not (delivered - stored): events handed to the producer but not delivered yet are in
no partition, and no gauge can see them.

Writes PNG (default WORK/soak.png) and, next to it, the same name with .txt (the summary printed
here) and .csv (every sample). Exits 1 when any event is lost or duplicated, the backlog does not
drain, or the service stops on its own.

The development broker keeps at most 5 MiB per partition (about 20,000 events of this stream) and
ends itself after an hour: the backlog of an outage must stay below the first, and the whole run
below the second.
"""
import argparse
import csv
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "faults"))
from events import Stream  # noqa: E402
from stack import Stack, daemon_ports, samples, scrape, wait_until  # noqa: E402
from stackctl import open_fds, proc_status, process_of, start_time  # noqa: E402

TICK = 0.1  # seconds between the producer's hand-overs
DRAIN_SECONDS = 300
# Stream's job ids hold the event's index in 20 bits.
MAX_EVENTS = (1 << 20) - 1
BROKER_LIFETIME = 3600  # tests/fixtures/kafka/start.sh
COLUMNS = ("elapsed_s", "produced", "delivered", "stored", "backlog", "on_broker", "lag_metric",
           "lag_seconds_metric", "offset_age_s", "rss_kib", "fds", "threads", "db_outage_waiting")


def port_metrics():
    """The samples of GET /metrics on the service's port, or None when nobody answers."""
    try:
        status, _, body = scrape()
    except OSError:
        return None
    return samples(body) if status == 200 else None


def sample_of(metrics, name):
    """The value of a metric, whatever its labels (the partition's, for the lag)."""
    for key, value in metrics.items():
        if key == name or key.startswith(name + "{"):
            return value
    return None


def answers_for(metrics, started):
    """True when a scrape comes from the process that started at the Unix time started."""
    theirs = sample_of(metrics, "process_start_time_seconds")
    return theirs is not None and abs(theirs - started) <= 2


class Producer(threading.Thread):
    """Hands the stream to librdkafka at a steady rate; counts what it handed over (produced)
    and what the broker acknowledged (delivered)."""

    def __init__(self, stack, stream, rate):
        super().__init__(daemon=True)
        from confluent_kafka import Producer as KafkaProducer
        # Idempotence: a batch resent after the broker outage must not be stored twice in the
        # partition, or the check below would blame the service for the producer's duplicate.
        self.kafka = KafkaProducer({"bootstrap.servers": stack.kafka["KAFKA_URI"],
                                    "linger.ms": 20, "compression.type": "zstd",
                                    "enable.idempotence": True,
                                    # Back within a second of the broker, like the service: the
                                    # producer's own back-off (up to 10 s) would hold events
                                    # that no consumer can see yet.
                                    "reconnect.backoff.max.ms": 1000,
                                    # Refused connections while the broker is down are expected;
                                    # a delivery that fails in the end is counted below.
                                    "log_level": 2})
        self.stream = stream
        self.rate = rate
        self.produced = 0
        self.delivered = 0
        self.failed = []
        self.t0 = None
        self.ended = None

    def delivery(self, err, _msg):
        if err is None:
            self.delivered += 1
        else:
            self.failed.append(str(err))

    def run(self):
        self.t0 = time.monotonic()
        tick = 0
        try:
            while self.produced < self.stream.n:
                tick += 1
                time.sleep(max(0.0, self.t0 + tick * TICK - time.monotonic()))
                due = min(self.stream.n, int(self.rate * (time.monotonic() - self.t0)))
                for value in self.stream.messages(self.produced, due):
                    while True:
                        try:
                            self.kafka.produce("ReportingEvents", value, partition=0,
                                               on_delivery=self.delivery)
                            break
                        except BufferError:  # librdkafka's queue is full: let it send
                            self.kafka.poll(0.1)
                    self.produced += 1
                self.kafka.poll(0)
        finally:
            self.ended = time.monotonic()
        if self.kafka.flush(120):
            self.failed.append("not delivered within 120 s of the last event")
        self.kafka = None  # closes the connection before the stack stops


class Sampler(threading.Thread):
    """Every interval seconds, one row of COLUMNS."""

    def __init__(self, stack, pid, base, producer, interval, t0):
        super().__init__(daemon=True)
        self.stack, self.pid, self.base = stack, pid, base
        self.started = start_time(pid)
        self.producer, self.interval, self.t0 = producer, interval, t0
        self.rows = []
        self.stored = 0
        self.foreign_metrics = 0  # scrapes answered by another service (should stay 0)
        self.done = threading.Event()

    def metrics(self):
        """This service's /metrics, or {} when the port answers for another process."""
        got = port_metrics()
        if got is None:
            return {}
        if not answers_for(got, self.started):
            self.foreign_metrics += 1
            return {}
        return got

    def take(self):
        position = self.stack.position()  # None while the database is down: nothing moves
        if position is not None:
            self.stored = position - self.base
        # /proc before the scrape: its connection would count among the descriptors.
        status, fds = proc_status(self.pid), open_fds(self.pid)
        m = self.metrics()
        produced = self.producer.produced
        self.rows.append({
            "elapsed_s": round(time.monotonic() - self.t0, 2),
            "produced": produced,
            "delivered": self.producer.delivered,
            "stored": self.stored,
            "backlog": produced - self.stored,
            # What the partition holds and the store does not: all a lag gauge can see.
            "on_broker": self.producer.delivered - self.stored,
            "lag_metric": sample_of(m, "tallimer_consumer_lag_messages"),
            "lag_seconds_metric": sample_of(m, "tallimer_consumer_lag_seconds"),
            "offset_age_s": sample_of(m, "tallimer_partition_newest_offset_age_seconds"),
            "rss_kib": status[0] if status else None,
            "fds": fds,
            "threads": status[1] if status else None,
            "db_outage_waiting": sample_of(m, "tallimer_db_outage_waiting"),
        })

    def run(self):
        k = 0
        while not self.done.is_set():
            self.take()
            k += 1
            self.done.wait(max(0.0, self.t0 + k * self.interval - time.monotonic()))


def at(rows, t, key):
    """The value of key in the last sample taken at or before t (the first, before any)."""
    best = rows[0]
    for r in rows:
        if r["elapsed_s"] > t:
            break
        if r[key] is not None:
            best = r
    return best[key]


def caught_up(rows, after, rate):
    """Seconds from after until the backlog was back within a second's worth of events."""
    for r in rows:
        if r["elapsed_s"] >= after and r["backlog"] <= max(rate, 1):
            return r["elapsed_s"] - after
    return None


def gauge_gaps(rows, share, least):
    """How far the lag gauge in messages strayed from the partition's backlog (delivered - stored): the sample with the largest
    gap (gauge minus backlog, either sign), and the stretches of samples whose gap exceeded both
    share of the backlog and least messages, as (start, end, worst sample, back): from the first
    sample over to the first one back within, or to the last sample (back False) when none is.
    Samples without the gauge (no scrape) neither start nor end a stretch."""
    largest, stretches, current = None, [], None
    for r in rows:
        if r["lag_metric"] is None:
            continue
        gap = r["lag_metric"] - r["on_broker"]
        if largest is None or abs(gap) > abs(largest["lag_metric"] - largest["on_broker"]):
            largest = r
        if abs(gap) > share * abs(r["on_broker"]) and abs(gap) > least:
            if current is None:
                current = [r["elapsed_s"], None, r]
            elif abs(gap) > abs(current[2]["lag_metric"] - current[2]["on_broker"]):
                current[2] = r
        elif current is not None:
            current[1] = r["elapsed_s"]
            stretches.append((*current, True))
            current = None
    if current is not None:
        current[1] = rows[-1]["elapsed_s"]
        stretches.append((*current, False))
    return largest, stretches


def gauge_lines(a, rows, outages):
    """The summary's lines on the service's lag gauges and the newest offset's age."""
    def gap_text(r):
        return (f"gauge {r['lag_metric']:.0f} against {r['on_broker']} on the broker "
                f"({r['lag_metric'] - r['on_broker']:+.0f}) at {r['elapsed_s']:.0f} s")

    def during(t0, t1):
        names = [f"{name} down" for name, o0, o1 in outages if t0 <= o1 and o0 <= t1]
        return f" [{', '.join(names)}]" if names else ""

    largest, stretches = gauge_gaps(rows, a.gap_share, a.gap_min)
    out = ["lag gauge against the backlog: " +
           ("no sample of the gauge" if largest is None else "largest gap: " + gap_text(largest))]
    over = f"more than {a.gap_share:.0%} of the backlog and {a.gap_min:g} messages"
    if stretches:
        longest = max(t1 - t0 for t0, t1, _, _ in stretches)
        out.append(f"gap {over}: {len(stretches)} time(s), the longest {longest:.1f} s "
                   "(from the first sample over to the first back within)")
        for t0, t1, worst, back in stretches:
            out.append(f"  {t0:.0f} s to {t1:.0f} s ({t1 - t0:.1f} s"
                       f"{'' if back else ', still over at the last sample'}): worst "
                       f"{gap_text(worst)}{during(t0, t1)}")
    elif largest is not None:
        out.append(f"gap {over}: never")

    def peak(key):
        got = [r for r in rows if r[key] is not None]
        return max(got, key=lambda r: r[key]) if got else None
    lag_s, age = peak("lag_seconds_metric"), peak("offset_age_s")
    out.append("lag gauge in time: " + ("not served" if lag_s is None else
               f"max {lag_s['lag_seconds_metric']:.1f} s at {lag_s['elapsed_s']:.0f} s"))
    if age is None:
        out.append("newest offset's age: not served")
    else:
        never = sum(1 for r in rows if r["offset_age_s"] is not None and r["offset_age_s"] < 0)
        out.append(f"newest offset's age: max {age['offset_age_s']:.1f} s at "
                   f"{age['elapsed_s']:.0f} s{during(age['elapsed_s'], age['elapsed_s'])}" +
                   (f"; never read in {never} sample(s)" if never else ""))
    return out


def summary(a, rows, outages, streamed, drained, stream, report, producer, sampler, exits):
    table, lost, dup = report
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    rss = [(r["elapsed_s"], r["rss_kib"]) for r in rows if r["rss_kib"] is not None]
    peak_t, peak = max(rss, key=lambda x: x[1])
    half, end = at(rows, streamed / 2, "rss_kib"), at(rows, streamed, "rss_kib")
    last_outage_end = max((t1 for _, _, t1 in outages), default=0)
    lags = [r["lag_metric"] for r in rows if r["lag_metric"] is not None]
    waiting = sum(a.interval for r in rows if r["db_outage_waiting"])
    out = [f"soak: {stream.n} events at {a.rate:g}/s over {streamed:.0f} s, then "
           f"{drained:.1f} s to drain; samples every {a.interval:g} s: {len(rows)}",
           f"stored: lost {lost}, duplicated {dup}", table]
    for name, t0, t1 in outages:
        up = caught_up(rows, t1, a.rate)
        until = t1 + (up if up is not None else math.inf)
        peak_backlog = max(r["backlog"] for r in rows if t0 <= r["elapsed_s"] <= until)
        out.append(f"{name} down {t1 - t0:.1f} s from {t0:.0f} s; backlog peak {peak_backlog} "
                   f"events, caught up " + (f"{up:.0f} s after it came back" if up is not None
                                            else "NEVER"))
    out += [
        f"service's lag gauge: max {max(lags, default=float('nan')):.0f} messages; "
        f"db_outage_waiting 1 for {waiting:g} s of samples",
        *gauge_lines(a, rows, outages),
        f"RSS: {mib(rss[0][1])} at start, peak {mib(peak)} at {peak_t:.0f} s, "
        f"{mib(end)} at the last event, {mib(rss[-1][1])} after the drain",
        f"RSS growth over the second half of the stream ({streamed / 2:.0f} s to "
        f"{streamed:.0f} s): {(end - half) / half:+.1%}",
    ]
    settled = last_outage_end + 30
    if settled < streamed:
        after = at(rows, settled, "rss_kib")
        out.append(f"RSS growth from 30 s after the last outage to the last event: "
                   f"{(end - after) / after:+.1%}")
    out += [
        f"open descriptors: {rows[0]['fds']} at start, max "
        f"{max(r['fds'] for r in rows if r['fds'] is not None)}, {rows[-1]['fds']} at the end",
        f"threads: {rows[0]['threads']} at start, max "
        f"{max(r['threads'] for r in rows if r['threads'] is not None)}, "
        f"{rows[-1]['threads']} at the end",
    ]
    if producer.failed:
        out.append(f"PRODUCER: {len(producer.failed)} deliveries failed, e.g. {producer.failed[0]}")
    if sampler.foreign_metrics:
        out.append(f"{sampler.foreign_metrics} scrapes of port 8088 answered by another service "
                   "(left out)")
    if exits is not None:
        out.append(f"SERVICE EXITED on its own with status {exits}")
    return "\n".join(out)


def draw(path, a, rows, outages, streamed, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = [r["elapsed_s"] for r in rows]
    num = lambda key, scale=1: [math.nan if r[key] is None else r[key] / scale for r in rows]
    rate = [math.nan] + [(b["stored"] - p["stored"]) / (b["elapsed_s"] - p["elapsed_s"])
                         for p, b in zip(rows, rows[1:])]
    fig, axes = plt.subplots(5, 1, figsize=(11, 13.5), sharex=True)
    (ax_rate, ax_lag, ax_secs, ax_rss, ax_res) = axes
    ax_rate.plot(t, rate, lw=0.8, color="tab:blue", label="stored events/s")
    ax_rate.axhline(a.rate, ls="--", lw=0.8, color="grey", label=f"produced ({a.rate:g}/s)")
    ax_rate.set_ylabel("events/s")
    ax_lag.plot(t, num("backlog"), color="tab:orange", label="produced - stored (position row)")
    ax_lag.plot(t, num("lag_metric"), color="tab:purple", lw=0.8, ls=":",
                label="tallimer_consumer_lag_messages")
    ax_lag.set_ylabel("events behind")
    ax_secs.plot(t, num("lag_seconds_metric"), color="tab:purple",
                 label="tallimer_consumer_lag_seconds")
    ax_secs.plot(t, num("offset_age_s"), color="tab:grey", lw=0.8,
                 label="tallimer_partition_newest_offset_age_seconds")
    ax_secs.set_ylabel("seconds")
    ax_rss.plot(t, num("rss_kib", 1024), color="tab:red", label="RSS")
    ax_rss.set_ylabel("MiB")
    ax_rss.set_ylim(bottom=0)
    ax_res.plot(t, num("fds"), color="tab:green", label="open descriptors")
    ax_res.plot(t, num("threads"), color="tab:brown", label="threads")
    ax_res.set_ylabel("count")
    ax_res.set_ylim(bottom=0)
    ax_res.set_xlabel("seconds since the first event")
    colours = {"database": "tab:red", "broker": "tab:blue"}
    for ax in axes:
        for name, t0, t1 in outages:
            ax.axvspan(t0, t1, color=colours[name], alpha=0.15,
                       label=f"{name} down" if ax is ax_rate else None)
        ax.axvline(streamed, color="black", lw=0.8, ls="--",
                   label="last event produced" if ax is ax_rate else None)
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--rate", type=float, default=500, help="events per second (500)")
    ap.add_argument("--minutes", type=float, default=10, help="minutes of producing (10)")
    ap.add_argument("--db-outage", type=float, default=15,
                    help="seconds the database is down, a third of the way in (15; 0: none)")
    ap.add_argument("--broker-outage", type=float, default=5,
                    help="seconds the broker is down, two thirds of the way in (5; 0: none)")
    ap.add_argument("--interval", type=float, default=1, help="seconds between samples (1)")
    ap.add_argument("--gap-share", type=float, default=0.10,
                    help="a gap between the lag gauge and the backlog counts when above this "
                         "share of the backlog (0.10) ...")
    ap.add_argument("--gap-min", type=float, default=500,
                    help="... and above this many messages (500)")
    ap.add_argument("--work", help="directory of the stack (default: a new temporary one)")
    ap.add_argument("--png", help="the plot (default WORK/soak.png); .txt and .csv beside it")
    a = ap.parse_args()
    seconds = a.minutes * 60
    n = int(a.rate * seconds)
    if not 0 < n <= MAX_EVENTS:
        raise SystemExit(f"rate x time must come to 1 to {MAX_EVENTS} events, not {n}")
    if seconds + a.db_outage + a.broker_outage + DRAIN_SECONDS + 120 > BROKER_LIFETIME:
        raise SystemExit("the development broker lives an hour: run for less time")
    build = os.path.abspath(a.build)
    binary = os.path.join(build, "src", "tallimer", "tallimer")
    work = os.path.abspath(a.work or tempfile.mkdtemp(prefix="tallimer-soak."))
    png = os.path.abspath(a.png or os.path.join(work, "soak.png"))
    stem = os.path.splitext(png)[0]

    # The daemon's ports are this run's until it ends (another run's daemon is waited for, not
    # scraped), taken before the stack starts: the development broker lives an hour.
    daemon_ports()
    stack = Stack.start(build, work)
    proc = None
    try:
        stack.provision(loglevel="error")
        stack.commit_start()
        log = os.path.join(work, "tallimer.log")
        proc = stack.start_service(log)
        pid = wait_until(lambda: process_of(proc, binary), 10, step=0.05)
        if not pid:
            raise SystemExit("the service did not start; see " + log)
        started = start_time(pid)
        if not wait_until(lambda: answers_for(port_metrics() or {}, started), 20):
            raise SystemExit("the service does not answer on port 8088; see " + log)
        # The service is consuming once a first marker event is stored.
        marker = Stream(1)
        stack.produce(marker.messages(0, 1))
        if not wait_until(lambda: marker.complete(stack), 60):
            raise SystemExit("the service did not store the first event; see " + log)
        base = stack.position()
        print(f"== service {pid} is consuming from offset {base}; producing {n} events at "
              f"{a.rate:g}/s for {seconds:.0f} s")

        stream = Stream(n)
        producer = Producer(stack, stream, a.rate)
        t0 = time.monotonic()
        sampler = Sampler(stack, pid, base, producer, a.interval, t0)
        sampler.start()
        producer.start()
        elapsed = lambda: time.monotonic() - t0

        # The two outages, the database's a third of the way in, the broker's at two thirds.
        outages = []
        broker = int(stack.kafka["KAFKA_BROKER_PID"])
        plan = [("database", seconds / 3, a.db_outage, stack.store.down, stack.store.up),
                ("broker", 2 * seconds / 3, a.broker_outage,
                 lambda: os.kill(broker, signal.SIGUSR1), lambda: os.kill(broker, signal.SIGUSR2))]
        for name, when, length, down, up in plan:
            if length <= 0:
                continue
            time.sleep(max(0.0, when - elapsed()))
            print(f"== {elapsed():.0f} s: {name} down for {length:g} s")
            began = elapsed()
            down()
            time.sleep(max(0.0, began + length - elapsed()))
            up()
            outages.append((name, began, elapsed()))
            print(f"== {elapsed():.0f} s: {name} up")

        producer.join()
        streamed = producer.ended - t0
        print(f"== {streamed:.0f} s: last event produced; waiting for the backlog to drain")
        drained_at = wait_until(lambda: sampler.stored >= n and elapsed(), DRAIN_SECONDS,
                                step=a.interval)
        # A few samples after the drain show whether memory comes back down.
        time.sleep(3 * a.interval)
        sampler.done.set()
        sampler.join()
        exits = proc.poll()
        drained = (drained_at - streamed) if drained_at else math.nan
        ok = wait_until(lambda: stream.complete(stack), 30 if drained_at else 1, step=1)
        report = stream.report(stack)
        rows = sampler.rows
        text = summary(a, rows, outages, streamed, drained, stream, report, producer, sampler,
                       exits)
        if not ok:
            text += "\nINCOMPLETE: the backlog did not drain within " \
                    f"{DRAIN_SECONDS} s; see {log}"
        with open(stem + ".csv", "w", newline="") as f:
            w = csv.DictWriter(f, COLUMNS)
            w.writeheader()
            w.writerows(rows)
        _, lost, dup = report
        draw(png, a, rows, outages, streamed,
             f"tallimer soak: {n} events at {a.rate:g}/s; lost {lost}, duplicated {dup}; "
             f"outages shaded")
        text += f"\nsamples: {stem}.csv; plot: {png}"
        with open(stem + ".txt", "w") as f:
            f.write(text + "\n")
        print("\n" + text)
        failed = lost or dup or not ok or exits is not None or producer.failed
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
        Stack.stop(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
