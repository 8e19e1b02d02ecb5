"""Streams of reporting events with unique ids, and checks of what the store holds of them."""
import json
import secrets

TABLES = ("chunkEventTable", "fileEventTable", "fileChunkInfoTable", "metadataEventTable",
          "jobEventTable")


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
            return {"chunkid": "c" + key, "objectid": "o" + key, "targetid": 1, "targetname": "t",
                    "bucketname": "b", "size": 4096, "usecount": 1, "isupload": True,
                    "timestamp": "2024-03-05T07:08:09Z"}
        if kind == 1:
            return {"file_id": "f" + key, "chunkids": [{"chunkid": "x" + key, "offset": 0},
                                                       {"chunkid": "y" + key, "offset": 3 << 31}],
                    "tier_id": 1, "target_id": 1, "agentname": "a", "vol_name": "v",
                    "target_name": "t", "bucket_name": "b", "file_size": 8192, "file_job_id": i,
                    "jobstarttime": "s", "jobendtime": "e", "is_upload": True, "is_delete": False,
                    "time_stamp": "ts"}
        if kind == 2:
            return {"fileid": "m" + key, "parentid": "p", "name": "n", "meta_job_id": i,
                    "isfile": True}
        return {"ID": self.job_base + i, "Instance": 1, "ClTierID": 1,
                "StartTime": "2024-03-05T07:08:09.5+02:00", "EndTime": "2024-03-05T08:00:00Z",
                "Status": "done", "ErrorDetails": "", "TriggerSource": "t", "StopSource": "",
                "FilesMigrated": 1, "DataSize": 1, "LastUpdateTime": "2024-03-05T08:00:00Z"}

    def messages(self, start, end):
        return [json.dumps(self.event(i), separators=(",", ":")).encode()
                for i in range(start, min(end, self.n))]

    def expected(self):
        """How many rows each table must hold for the whole stream."""
        per = [sum(1 for i in range(self.n) if i % 4 == k) for k in range(4)]
        return {"chunkEventTable": per[0], "fileEventTable": per[1],
                "fileChunkInfoTable": 2 * per[1], "metadataEventTable": per[2],
                "jobEventTable": per[3]}

    def stored(self, stack):
        """Per table: (distinct ids of this run stored, rows of this run stored)."""
        run = self.run
        queries = {
            "chunkEventTable": f"SELECT COUNT(DISTINCT chunkid), COUNT(*) FROM "
                               f"KYRReporting.chunkEventTable WHERE chunkid LIKE 'c{run}-%'",
            "fileEventTable": f"SELECT COUNT(DISTINCT fileid), COUNT(*) FROM "
                              f"KYRReporting.fileEventTable WHERE fileid LIKE 'f{run}-%'",
            "fileChunkInfoTable": f"SELECT COUNT(DISTINCT chunkid), COUNT(*) FROM "
                                  f"KYRReporting.fileChunkInfoTable WHERE fileid LIKE 'f{run}-%'",
            "metadataEventTable": f"SELECT COUNT(DISTINCT fileid), COUNT(*) FROM "
                                  f"KYRReporting.metadataEventTable WHERE fileid LIKE 'm{run}-%'",
            "jobEventTable": f"SELECT COUNT(DISTINCT jobid), COUNT(*) FROM "
                             f"KYRReporting.jobEventTable WHERE jobid >= '{self.job_base}' AND "
                             f"jobid < '{self.job_base + (1 << 20)}' AND "
                             f"LENGTH(jobid) = {len(str(self.job_base))}",
        }
        out = {}
        for table, q in queries.items():
            try:
                distinct, rows = stack.sql(q)[0]
                out[table] = (int(distinct), int(rows))
            except Exception:  # the database may be down or the table not there yet
                out[table] = (0, 0)
        return out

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
