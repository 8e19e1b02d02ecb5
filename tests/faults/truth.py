"""The campaign's events and the check of what became of them.

CampaignStream makes every kind of event (file events with 1 to 64 chunks) with ids of its own.
Pacer produces them at the rate of the moment, never so far ahead of the store or of the truth
reader that the development broker (5 MiB kept per partition) drops what they have not read.
TruthReader reads the topic back as it grows: what it holds is the truth, a producer's retry that
wrote an event twice included. stored_rows() reads the store, and compare() counts, per event on
the topic, what is missing, what is stored too often and which file events are partly stored.
"""
import collections
import json
import random
import secrets
import threading
import time

from confluent_kafka import Consumer, KafkaError, Producer, TopicPartition
from events import chunk_event, event_row, file_event, job_event, metadata_event

TOPIC = "ReportingEvents"
KEPT_AHEAD = 3 << 20  # bytes on the topic not yet stored or read back: well inside 5 MiB
IN_FLIGHT = 5000  # messages produced and not yet acknowledged


class CampaignStream:
    """Event i of a seeded stream: chunk, file, metadata or job event, its ids marked with the
    run's token."""

    def __init__(self, seed):
        self.token = secrets.token_hex(4)
        # Job ids are numbers: the token's high 28 bits over 24 bits of sequence, below 2^53.
        self.job_base = (int(self.token, 16) >> 4) << 24
        self.seed = seed

    def mine(self, table, key):
        """Whether an id of table belongs to this stream."""
        if table == "jobEventTable":
            return key.isdigit() and self.job_base <= int(key) < self.job_base + (1 << 24)
        return key[1:].startswith(self.token + "-")

    def event(self, i):
        rng = random.Random(f"{self.seed}-{i}")
        key = f"{self.token}-{i}"
        kind = rng.randrange(4)
        if kind == 0:
            return chunk_event(key)
        if kind == 1:
            chunks = 1 + min(63, int(rng.expovariate(1 / 6)))
            return file_event(key, i, [(f"x{key}-{j}", j << 22) for j in range(chunks)])
        if kind == 2:
            return metadata_event(key, i)
        return job_event(self.job_base + i)

    def message(self, i):
        return json.dumps(self.event(i), separators=(",", ":")).encode()


class Truth:
    """What the topic holds of one stream: occurrences of each event's id per table, and each
    file event's chunk ids."""

    def __init__(self):
        self.ids = {t: collections.Counter() for t in ("chunkEventTable", "fileEventTable",
                                                        "metadataEventTable", "jobEventTable")}
        self.chunks = {}  # file id -> its chunk ids
        self.events = 0

    def add(self, value, stream):
        e = json.loads(value)
        table, key = event_row(e)
        if table == "fileEventTable":
            self.chunks[key] = [c["chunkid"] for c in e["chunkids"]]
        if stream.mine(table, key):
            self.ids[table][key] += 1
            self.events += 1


class TruthReader:
    """Reads the partition from start on, in a thread of its own, into a Truth; next is the
    offset it reads next. A gap in the offsets (the broker dropped what it had not read yet)
    is recorded: the truth is then incomplete."""

    def __init__(self, brokers, start, stream, props=None):
        self.truth = Truth()
        self.next = start
        self.gaps = []
        self.stream = stream
        self.stopping = threading.Event()
        self.consumer = Consumer({"bootstrap.servers": brokers, "group.id": "tallimer-truth",
                                  "enable.auto.commit": False, "enable.partition.eof": False,
                                  "log_level": 2,
                                  **(props or {})})
        self.consumer.assign([TopicPartition(TOPIC, 0, start)])
        self.thread = threading.Thread(target=self.read, name="truth", daemon=True)
        self.thread.start()

    def read(self):
        while not self.stopping.is_set():
            for m in self.consumer.consume(1000, 0.5):
                if m.error():
                    if m.error().code() != KafkaError._PARTITION_EOF:
                        self.gaps.append(f"error {m.error()}")
                    continue
                if m.offset() < self.next:
                    continue
                if m.offset() > self.next:
                    self.gaps.append(f"{self.next}..{m.offset() - 1}")
                self.truth.add(m.value(), self.stream)
                self.next = m.offset() + 1

    def wait_for(self, end, seconds):
        deadline = time.monotonic() + seconds
        while self.next < end and time.monotonic() < deadline:
            time.sleep(0.2)
        return self.next >= end

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.consumer.close()


class Pacer:
    """Produces the stream in a thread of its own at the rate of the moment (rates: a new one
    every 10 s), holding back while the topic holds more than KEPT_AHEAD bytes beyond what both
    the store and the truth reader have read (readers(): their next offsets)."""

    def __init__(self, brokers, stream, start, rates, readers, props=None):
        self.stream = stream
        self.start_offset = start
        self.rates = rates
        self.readers = readers
        self.producer = Producer({"bootstrap.servers": brokers, "linger.ms": 5,
                                  "message.timeout.ms": 0, "log_level": 2,
                                  **(props or {})})
        self.produced = 0
        self.acked = 0
        self.failed = 0
        self.end = start  # one past the highest offset acknowledged
        self.sizes = {}  # offset -> bytes, for the offsets not read by both readers yet
        self.kept = 0  # their sum
        self.held_back = 0.0  # seconds spent waiting for the readers
        self.held_by_store = 0.0  # of which the store was the one behind
        self.rate_seen = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, name="pacer", daemon=True)

    def delivered(self, err, msg):
        with self.lock:
            if err is not None:
                self.failed += 1
                return
            self.acked += 1
            self.end = max(self.end, msg.offset() + 1)
            self.sizes[msg.offset()] = len(msg.value())
            self.kept += len(msg.value())

    def ahead(self):
        """Bytes on the topic beyond the slower reader, and whether that is the store."""
        store, truth = self.readers()
        low = min(store, truth)
        with self.lock:
            for o in [o for o in self.sizes if o < low]:
                self.kept -= self.sizes.pop(o)
            return self.kept, store <= truth

    def run(self):
        period_end, rate, sent_in_period, t0 = 0, 0, 0, 0
        while not self.stopping.is_set():
            now = time.monotonic()
            if now >= period_end:
                rate = next(self.rates)
                self.rate_seen.append(rate)
                period_end, t0, sent_in_period = now + 10, now, 0
            self.producer.poll(0)
            ahead, store_behind = self.ahead()
            if self.produced - self.acked > IN_FLIGHT or ahead > KEPT_AHEAD:
                time.sleep(0.05)
                self.held_back += time.monotonic() - now
                if ahead > KEPT_AHEAD and store_behind:
                    self.held_by_store += time.monotonic() - now
                t0, sent_in_period = time.monotonic(), 0  # no burst to catch up afterwards
                continue
            due = int((now - t0) * rate) - sent_in_period
            if due <= 0:
                time.sleep(0.005)
                continue
            for _ in range(min(due, 200)):
                self.producer.produce(TOPIC, self.stream.message(self.produced), partition=0,
                                      on_delivery=self.delivered)
                self.produced += 1
                sent_in_period += 1

    def start(self):
        self.thread.start()

    def stop(self, seconds):
        """Stops producing; waits up to seconds for every message to be acknowledged (or to
        fail). True when none is left."""
        self.stopping.set()
        self.thread.join(10)
        return self.producer.flush(seconds) == 0


def compare(truth, stored):
    """Per event on the topic: lost (fewer rows than occurrences), duplicated (more), and
    partial file events (a chunk row count that differs from its file row count). stored:
    (Counter per table of ids, Counter of (file id, chunk id)). Returns (lost, duplicated,
    partial, lines per table)."""
    rows, chunk_rows = stored
    lost = dup = partial = 0
    lines = []
    for table, want in truth.ids.items():
        got = rows[table]
        t_lost = sum(max(0, n - got[k]) for k, n in want.items())
        t_dup = sum(max(0, got[k] - want.get(k, 0)) for k in got)
        lost += t_lost
        dup += t_dup
        lines.append(f"  {table:20} on the topic {sum(want.values()):8}  stored "
                     f"{sum(got.values()):8}  lost {t_lost:6}  duplicated {t_dup:6}")
    files = rows["fileEventTable"]
    for fid, chunk_ids in truth.chunks.items():
        if any(chunk_rows[(fid, c)] != files[fid] for c in chunk_ids):
            partial += 1
    stray = sum(n for (fid, _), n in chunk_rows.items() if fid not in truth.chunks)
    lines.append(f"  {'fileChunkInfoTable':20} chunk rows {sum(chunk_rows.values()):8}  file "
                 f"events partly stored {partial}  chunk rows of no event {stray}")
    return lost, dup + stray, partial, lines
