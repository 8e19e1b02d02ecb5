"""The database killed with kill -9 (uncommitted transactions rolled back by its recovery) and
started again after 2 s, in each of five windows of 20,000 events; the stored file events are
looked at every 0.1 s meanwhile, as one snapshot each: no file event is ever seen partly
stored."""
import subprocess
import threading
import time

from harness import landed


def partial_files(h, stream):
    """File events of the stream whose chunk rows and file row are not stored together, in one
    statement (one consistent snapshot); None while the database does not answer."""
    like = f"'f{stream.run}-%'"
    try:
        rows = h.store.sql(
            f"SELECT COUNT(*), COALESCE(SUM(chunks <> 2 * files), 0) FROM (SELECT fileid, "
            f"SUM(t = 'f') files, SUM(t = 'c') chunks FROM (SELECT fileid, 'f' t FROM "
            f"KYRReporting.fileEventTable WHERE fileid LIKE {like} UNION ALL SELECT fileid, 'c' "
            f"FROM KYRReporting.fileChunkInfoTable WHERE fileid LIKE {like}) u GROUP BY fileid) g")
    except subprocess.CalledProcessError:
        return None
    return int(rows[0][0]), int(rows[0][1])


def run(h):
    stream = h.stream(20000)
    with h.consuming_run("dbkill"):
        snapshots, partial, done = [], [], threading.Event()

        def watch():
            while not done.is_set():
                got = partial_files(h, stream)
                if got is not None:
                    snapshots.append(got[0])
                    if got[1]:
                        partial.append(got)
                time.sleep(0.1)
        watcher = threading.Thread(target=watch)
        watcher.start()

        def kill():
            h.store.kill()
            time.sleep(2)
            h.store.up()
        try:
            seen = h.faults_mid_window(stream, 5, kill)
            ok = h.check(stream, "database killed and restarted in 5 windows", 300,
                         "; " + landed(seen))
        finally:
            done.set()
            watcher.join()
        print(f"  snapshots of the file events: {len(snapshots)} (up to "
              f"{max(snapshots, default=0)} files stored), with a file event partly stored: "
              f"{len(partial)}")
    return ok and not partial and len(snapshots) > 0
