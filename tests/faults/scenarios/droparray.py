"""The scripted SQL Server closes the connection in the middle of its answer to a parameter
array: five windows of 2,000 events, one per table in a random order, each closing once k rows
of that table's array have run (k random, 1 to 100). The batch's transaction goes with the
connection (the tables before it in the batch written too) and the batch must be stored again,
whole, on a new one."""
import random

from events import TABLES


def run(h):
    rng = random.Random()
    faults = [{"kind": "close", "after_rows": rng.randint(1, 100), "match": f"INSERT INTO {t} "}
              for t in rng.sample(TABLES, len(TABLES))]
    stream = h.stream(2000 * len(faults))
    with h.consuming_run("droparray"):
        struck, left = h.armed_windows(stream, faults)
        ok = h.check(stream, "connection closed in the middle of an array's answer", 120,
                     f"; closes {len(struck)} of {len(faults)} ("
                     + ", ".join(f"{e['fault']['match'].split()[2]} after "
                                 f"{e['fault']['after_rows']}" for e in struck) + ")")
    return ok and len(struck) == len(faults) and not left
