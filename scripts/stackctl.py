"""The local stack's store under control, and a process seen through /proc.

The one place where the stack (stack.py), the fault runs (tests/faults) and the benchmarks
(bench/service) start, stop, kill and freeze the database server, make it read-only, read its
rows and the stored position, drive the scripted SQL Server (tests/fixtures/tds), and read a
process's RSS, threads, descriptors and CPU time.

Two stores, one shape: MariaDB (tests/fixtures/mariadb) and TdsPeer (the scripted SQL Server)
both answer position(), count(), run_counts() and rows(); what only one of them can do (SQL,
read-only windows, a frozen server; the peer's fault requests and request log) is its own.
"""
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
PEER_CTL = ["/usr/bin/python3", os.path.join(FIXTURES, "tds", "tdspeer.py")]
MARIADB_CTL = os.path.join(FIXTURES, "mariadb", "mariadb_ctl.sh")

GROUP, TOPIC = "tallimer", "ReportingEvents"

# How the rows of one stream of events are told apart in each report table: the column that
# names an event's row (counted distinct: a second row with it is a duplicate), and the column
# whose text starts with the stream's mark. The job table's ids are numbers in the stream's
# range instead (RunMarks.jobs).
RUN_KEYS = {"chunkEventTable": ("chunkid", "chunkid"),
            "fileEventTable": ("fileid", "fileid"),
            "fileChunkInfoTable": ("chunkid", "fileid"),
            "metadataEventTable": ("fileid", "fileid"),
            "jobEventTable": ("jobid", None)}


class RunMarks:
    """What marks one stream's rows: a text prefix per table (RUN_KEYS' second column) and the
    range of its job ids."""

    def __init__(self, prefixes, jobs):
        self.prefixes = prefixes
        self.jobs = jobs


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = v
    return env


def wait_until(predicate, seconds, step=0.2):
    """Calls predicate every step seconds until it returns a true value (returned) or seconds
    pass (its last value returned)."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def peer_position(rows, group=GROUP, topic=TOPIC):
    """The next offset of group on topic's partition 0 among the scripted SQL Server's
    consumerOffsetTable rows (dicts by column), or None without one."""
    got = [int(r["nextoffset"]) for r in rows
           if (r["groupid"], r["topic"], r["partitionid"]) == (group, topic, 0)]
    return got[0] if got else None


# --------------------------------------------------------------------------------------------
# MariaDB


class MariaDB:
    """The stack's MariaDB server (mariadb_ctl.sh) from its env file's settings: its process and
    its rows, as root over the server's socket."""

    kind = "mariadb"

    def __init__(self, env):
        self.env = env

    def client(self, *args):
        return ["mariadb", "--no-defaults", "-uroot", "--socket", self.env["DB_SOCKET"], *args]

    def sql(self, query):
        """Runs a query; returns rows as lists of texts. Raises CalledProcessError when the
        server refuses it or does not answer."""
        out = subprocess.run(self.client("-N", "-B", "-e", query), check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()
        return [line.split("\t") for line in out.splitlines()]

    def status(self, name):
        """A global status counter of the server (SHOW GLOBAL STATUS)."""
        return int(self.sql(f"SHOW GLOBAL STATUS LIKE '{name}'")[0][1])

    # The server process.

    def pid(self):
        with open(os.path.join(self.env["DB_DIR"], "mariadbd.pid")) as f:
            return int(f.read())

    def down(self):
        """Stops the server (SIGTERM, its data kept) until up()."""
        self._ctl("down")

    def up(self):
        """Starts the stopped server again in its directory; returns once it answers."""
        self._ctl("up")

    def _ctl(self, what):
        subprocess.run([MARIADB_CTL, what, self.env["DB_DIR"]], check=True,
                       stdout=subprocess.DEVNULL)

    def kill(self):
        """Kills the server with SIGKILL (its recovery rolls back what was not committed) and
        waits until it is gone; up() starts it again."""
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, step=0.05)
        os.remove(os.path.join(self.env["DB_DIR"], "mariadbd.pid"))

    def freeze(self):
        """Stops the server with SIGSTOP: connections stay open and nothing answers."""
        os.kill(self.pid(), signal.SIGSTOP)

    def thaw(self):
        os.kill(self.pid(), signal.SIGCONT)

    @contextlib.contextmanager
    def read_only(self):
        """The server read-only (SET GLOBAL read_only) for the block, writable again after it
        whatever the block did. A login with privileges on *.* writes through."""
        self.sql("SET GLOBAL read_only=1")
        try:
            yield
        finally:
            self.sql("SET GLOBAL read_only=0")

    # Rows and the position.

    def count(self, table, column, value, db="KYRReporting"):
        """The rows of db.table whose column holds value; 0 while the table does not exist or
        the server does not answer."""
        quoted = value.replace("\\", "\\\\").replace("'", "\\'")
        try:
            rows = self.sql(f"SELECT COUNT(*) FROM {db}.{table} WHERE {column} = '{quoted}'")
        except subprocess.CalledProcessError:
            return 0
        return int(rows[0][0])

    def rows(self, table, db="KYRReporting"):
        """Every row of db.table as lists of texts."""
        return self.sql(f"SELECT * FROM {db}.{table}")

    def run_counts(self, marks):
        """Per report table: (distinct ids, rows) of one stream's rows (marks: RunMarks); (0, 0)
        for a table that does not exist yet or while the server does not answer."""
        out = {}
        for table, (key, by) in RUN_KEYS.items():
            if by is None:
                where = (f"{key} >= '{marks.jobs.start}' AND {key} < '{marks.jobs.stop}' AND "
                         f"LENGTH({key}) = {len(str(marks.jobs.start))}")
            else:
                where = f"{by} LIKE '{marks.prefixes[table]}%'"
            try:
                distinct, rows = self.sql(f"SELECT COUNT(DISTINCT {key}), COUNT(*) FROM "
                                          f"KYRReporting.{table} WHERE {where}")[0]
                out[table] = (int(distinct), int(rows))
            except Exception:  # the server may be down or the table not there yet
                out[table] = (0, 0)
        return out

    def position(self, group=GROUP, topic=TOPIC):
        """The stored next offset of the group on partition 0 (consumerOffsetTable), or None
        without a row or while the server does not answer."""
        try:
            rows = self.sql(f"SELECT nextoffset FROM KYRReporting.consumerOffsetTable WHERE "
                            f"groupid = '{group}' AND topic = '{topic}' AND partitionid = 0")
        except subprocess.CalledProcessError:
            return None
        return int(rows[0][0]) if rows else None

    def set_position(self, offset, group=GROUP, topic=TOPIC):
        """Moves a stored position row to offset; nothing when there is no table yet."""
        try:
            self.sql("UPDATE KYRReporting.consumerOffsetTable SET nextoffset = "
                     f"{int(offset)} WHERE groupid = '{group}' AND topic = '{topic}' "
                     "AND partitionid = 0")
        except subprocess.CalledProcessError:
            pass  # no table yet: the first start makes it, without a row

    # Sessions.

    def lock_waits(self):
        """Transactions waiting on a row lock."""
        return int(self.sql("SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                            "WHERE trx_state = 'LOCK WAIT'")[0][0])

    def sleeping(self):
        """Sessions inside a SLEEP()."""
        return int(self.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                            "WHERE STATE = 'User sleep'")[0][0])


# --------------------------------------------------------------------------------------------
# The scripted SQL Server


class TdsPeer:
    """The scripted SQL Server of the tests (tests/fixtures/tds) from its env file's settings:
    its process, its control channel and its committed rows."""

    kind = "sqlserver"

    def __init__(self, env):
        self.env = env

    def control(self, request):
        """One command to the peer's control port; its answer. Raises RuntimeError when the
        peer refuses it."""
        sys.path.insert(0, os.path.join(FIXTURES, "tds"))
        from tds_control import call
        answer = call(int(self.env["TDS_CONTROL_PORT"]), request)
        if not answer.get("ok"):
            raise RuntimeError(f"peer control {request}: {answer}")
        return answer

    def stop(self, kill=False):
        """Stops the peer (SIGKILL with kill: open transactions are lost, what was committed
        stays in its file)."""
        subprocess.run([*PEER_CTL, "stop", self.env["TDS_DIR"], *(["--kill"] if kill else [])],
                       check=True)

    def start(self):
        """Starts the peer again in its directory: same port, login and data."""
        subprocess.run([*PEER_CTL, "start", self.env["TDS_DIR"], "--tls", self.env["TDS_TLS"]],
                       check=True, stdout=subprocess.DEVNULL)
        self.env = read_env(os.path.join(self.env["TDS_DIR"], "tdspeer.env"))

    def rows(self, table):
        """The committed rows of a table, as dicts by column."""
        d = self.control({"cmd": "dump", "table": table})
        return [dict(zip(d["columns"], r)) for r in d["rows"]]

    def count(self, table, column, value):
        """As MariaDB.count."""
        try:
            return sum(1 for r in self.rows(table) if str(r.get(column)) == str(value))
        except (OSError, RuntimeError):
            return 0

    def run_ids(self, marks):
        """Per report table: the ids of one stream's rows, one per row (a duplicate twice);
        None while the peer does not answer."""
        def of_run(table, r):
            key, by = RUN_KEYS[table]
            if by is None:
                return str(r[key]).isdigit() and int(r[key]) in marks.jobs
            return r[by].startswith(marks.prefixes[table])
        try:
            return {t: [str(r[key]) for r in self.rows(t)
                        if r.get(key) is not None and of_run(t, r)]
                    for t, (key, _) in RUN_KEYS.items()}
        except (OSError, RuntimeError):
            return None

    def run_counts(self, marks):
        """As MariaDB.run_counts."""
        ids = self.run_ids(marks)
        if ids is None:
            return {t: (0, 0) for t in RUN_KEYS}
        return {t: (len(set(got)), len(got)) for t, got in ids.items()}

    def position(self, group=GROUP, topic=TOPIC):
        """As MariaDB.position."""
        try:
            return peer_position(self.rows("consumerOffsetTable"), group, topic)
        except (OSError, RuntimeError):
            return None

    def set_position(self, offset, group=GROUP, topic=TOPIC):
        """Nothing: the peer starts empty (reset it before)."""

    def faults_pending(self):
        """The fault requests armed and not yet struck."""
        return self.control({"cmd": "faults"})["faults"]

    def log_mark(self):
        """The request log's length now: log() from it reads what comes after."""
        return self.control({"cmd": "log_mark"})["line"]

    def log(self, since=0):
        """The request log from line since on, as dicts."""
        with open(self.env["TDS_LOG"]) as f:
            return [json.loads(line) for line in f.readlines()[since:]]


# --------------------------------------------------------------------------------------------
# The stored position, read often


class PositionPoller:
    """Reads the store's position (as position()) over one open client session, so that a read
    takes about a millisecond instead of a process start. store: a MariaDB or TdsPeer, or a
    Stack (its store)."""

    def __init__(self, store, group=GROUP, topic=TOPIC):
        store = getattr(store, "store", store)
        self.key = (group, topic)
        if isinstance(store, TdsPeer):
            # The peer's control channel, one connection for every read.
            self.proc = None
            self.conn = socket.create_connection(
                ("127.0.0.1", int(store.env["TDS_CONTROL_PORT"])), timeout=30)
            self.file = self.conn.makefile("rwb")
            return
        self.query = (f"SELECT COALESCE(MAX(nextoffset), -1) FROM KYRReporting.consumerOffsetTable "
                      f"WHERE groupid = '{group}' AND topic = '{topic}' AND partitionid = 0;\n"
                      ).encode()
        self.proc = subprocess.Popen(store.client("-N", "-B", "--unbuffered"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def read(self):
        if self.proc is None:
            return self.read_peer()
        self.proc.stdin.write(self.query)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the position reader's client session ended")
        value = int(line)
        return None if value < 0 else value

    def read_peer(self):
        self.file.write(b'{"cmd":"dump","table":"consumerOffsetTable"}\n')
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise RuntimeError("the position reader's control connection ended")
        d = json.loads(line)
        if not d.get("ok"):
            return None  # no table yet
        return peer_position([dict(zip(d["columns"], r)) for r in d["rows"]], *self.key)

    def close(self):
        if self.proc is None:
            self.file.close()
            self.conn.close()
            return
        self.proc.stdin.close()
        self.proc.wait(10)


# --------------------------------------------------------------------------------------------
# A process through /proc


def proc_status(pid):
    """VmRSS (KiB) and Threads of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["Threads"])
    except (OSError, KeyError):
        return None


def peak_rss_kib(pid):
    """The process's peak RSS so far (VmHWM, KiB); 0 when /proc does not say."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    """The process's open descriptors, or None once it is gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_time(pid):
    """The Unix time a process started, from /proc as process_start_time_seconds reads it."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def process_of(proc, binary):
    """The pid of binary among proc (a Popen) and its descendants: a wrapper (unshare, sh)
    execs it in place, a tracing wrapper forks it; None until it runs."""
    todo = [proc.pid]
    while todo:
        pid = todo.pop()
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == binary:
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return None
