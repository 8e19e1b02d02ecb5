"""Streams of reporting events with unique ids, and checks of what the store holds of them."""
import json
import os
import secrets
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from stackctl import RunMarks  # noqa: E402

TABLES = ("chunkEventTable", "fileEventTable", "fileChunkInfoTable", "metadataEventTable",
          "jobEventTable")


def chunk_event(key):
    return {"chunkid": "c" + key, "objectid": "o" + key, "targetid": 1, "targetname": "t",
            "bucketname": "b", "size": 4096, "usecount": 1, "isupload": True,
            "timestamp": "2024-03-05T07:08:09Z"}


def file_event(key, job, chunks):
    """A file event with chunks: (chunk id, offset) each."""
    return {"file_id": "f" + key, "chunkids": [{"chunkid": c, "offset": o} for c, o in chunks],
            "tier_id": 1, "target_id": 1, "agentname": "a", "vol_name": "v",
            "target_name": "t", "bucket_name": "b", "file_size": 4096 * len(chunks),
            "file_job_id": job, "jobstarttime": "s", "jobendtime": "e", "is_upload": True,
            "is_delete": False, "time_stamp": "ts"}


def metadata_event(key, job):
    return {"fileid": "m" + key, "parentid": "p", "name": "n", "meta_job_id": job,
            "isfile": True}


def job_event(job_id):
    return {"ID": job_id, "Instance": 1, "ClTierID": 1,
            "StartTime": "2024-03-05T07:08:09.5+02:00", "EndTime": "2024-03-05T08:00:00Z",
            "Status": "done", "ErrorDetails": "", "TriggerSource": "t", "StopSource": "",
            "FilesMigrated": 1, "DataSize": 1, "LastUpdateTime": "2024-03-05T08:00:00Z"}


def event_row(e):
    """The table an event (a decoded dict) is stored in and the id that names its row there."""
    if "chunkid" in e:
        return "chunkEventTable", e["chunkid"]
    if "file_id" in e:
        return "fileEventTable", e["file_id"]
    if "fileid" in e:
        return "metadataEventTable", e["fileid"]
    return "jobEventTable", str(e["ID"])


class Stream:
    """A mixed stream: chunk, file (two chunks each), metadata and job events in turn."""

    def __init__(self, n):
        self.run = secrets.token_hex(4)
        self.n = n
        # Job ids must be unique numbers across runs: the run's token is their high part.
        self.job_base = int(self.run, 16) << 20

    def event(self, i):
        key = f"{self.run}-{i}"
        kind = i % 4
        if kind == 0:
            return chunk_event(key)
        if kind == 1:
            return file_event(key, i, [("x" + key, 0), ("y" + key, 3 << 31)])
        if kind == 2:
            return metadata_event(key, i)
        return job_event(self.job_base + i)

    def messages(self, start, end):
        return [json.dumps(self.event(i), separators=(",", ":")).encode()
                for i in range(start, min(end, self.n))]

    def expected(self):
        """How many rows each table must hold for the whole stream."""
        per = [sum(1 for i in range(self.n) if i % 4 == k) for k in range(4)]
        return {"chunkEventTable": per[0], "fileEventTable": per[1],
                "fileChunkInfoTable": 2 * per[1], "metadataEventTable": per[2],
                "jobEventTable": per[3]}

    def marks(self):
        """What marks this stream's rows in the store (stackctl.RunMarks)."""
        run = self.run
        return RunMarks({"chunkEventTable": f"c{run}-", "fileEventTable": f"f{run}-",
                         "fileChunkInfoTable": f"f{run}-", "metadataEventTable": f"m{run}-"},
                        range(self.job_base, self.job_base + (1 << 20)))

    def stored(self, stack):
        """Per table: (distinct ids of this run stored, rows of this run stored)."""
        return stack.store.run_counts(self.marks())

    def complete(self, stack):
        stored = self.stored(stack)
        return all(stored[t][0] >= n for t, n in self.expected().items())

    def report(self, stack):
        """Rows expected, distinct stored, duplicated and lost, per table."""
        stored = self.stored(stack)
        lines, lost, dup = [], 0, 0
        for t, want in self.expected().items():
            distinct, rows = stored[t]
            lost += want - distinct
            dup += rows - distinct
            lines.append(f"  {t:20} expected {want:7} stored {distinct:7} "
                         f"duplicated {rows - distinct:6} lost {want - distinct:6}")
        return "\n".join(lines), lost, dup
