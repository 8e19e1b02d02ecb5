"""Another writer moves the position during a batch's lock wait, five rounds of 600 events.

In each, a root session holds the position row's lock while the window is produced, so that the
daemon's first batch of it waits; the twin (--upto P, logged in as the application user, set up
beforehand) starts, to queue behind it. The root session lets go: the daemon stores its first
batch, [S, A); the twin stores [A, P) and moves the position to P, a trigger holding its update
(and so the row's lock) 3 s, while the daemon's next batch, [A, E) with everything fetched
meanwhile, waits on the lock. A straddle: the daemon's batch went on past P (its debug lines show
events at or after P decoded before its "stored before" line for P); the figures tell whether it
waited on the lock during the hold. Every event must be stored once, the twin's and the daemon's
commits adding up to each window, and at least one straddle must follow a lock wait.
"""
import re

from harness import STORED_BEFORE
from stack import wait_until

HOLD = 3  # seconds the other writer holds the position row: well within the 10 s lock wait
TRIGGER = "KYRReporting.faultsHoldPosition"


def run(h):
    stack, store = h.stack, h.store
    app, app_pass = stack.db["DB_APP_USER"], stack.db["DB_APP_PASS"]
    size, count = 600, 5
    stream = h.stream(size * count)
    stack.ctl("loglevel", "debug")
    with h.consuming_run("mover") as service:
        store.sql(f"CREATE TRIGGER {TRIGGER} BEFORE UPDATE ON KYRReporting.consumerOffsetTable "
                  f"FOR EACH ROW DO IF(SUBSTRING_INDEX(USER(), '@', 1) = '{app}', "
                  f"SLEEP({HOLD}), 0)")
        rounds, ok = [], True
        try:
            for r, first in enumerate(range(0, stream.n, size)):
                got = one_round(h, service, stream, r, first, size, app, app_pass)
                if got is None:
                    ok = False
                    break
                rounds.append(got)
        finally:
            store.sql(f"DROP TRIGGER IF EXISTS {TRIGGER}")
            stack.ctl("loglevel", "error")
        ok = ok and all(x["started_at_s"] for x in rounds)
        straddles = sum(1 for x in rounds if x["straddled"])
        waiting = sum(1 for x in rounds if x["straddled"] and x["waited"])
        stream.n = size * len(rounds)
        ok = h.check(stream, "another writer moves the position during a batch's lock wait",
                     120, f"; the daemon's batch straddled the twin's position in "
                     f"{straddles} of {len(rounds)} rounds, {waiting} of them after waiting "
                     "on the lock") and ok
        for r, x in enumerate(rounds):
            print(f"  round {r}: window {x['s']}..{x['end'] - 1}; twin moved the position "
                  f"{x['a']} -> {x['p']} (held {HOLD} s: {x['held']}); daemon's batch from "
                  f"{x['a']} waited on the lock: {x['waited']}, went on past {x['p']}: "
                  f"{x['straddled']}; stored by the twin {x['twin']}, by the daemon "
                  f"{x['daemon']}; twin exit {x['exit']}")
        adds_up = all(x["twin"] + x["daemon"] == x["end"] - x["s"] and x["exit"] == 0
                      for x in rounds)
        print(f"  twin and daemon stored {'exactly' if adds_up else 'NOT'} each window "
              "between them")
    return ok and adds_up and len(rounds) == count and waiting > 0


def one_round(h, service, stream, r, first, size, app, app_pass):
    """Round r over the window from event first; its figures, or None when the twin did not set
    up."""
    stack, store = h.stack, h.store
    s = stack.position()
    upto = s + 150 + 70 * r
    before = h.records_stored()
    twin = h.twin(f"mover-twin{r}", upto=upto, user=app, password=app_pass, on_signal=True)
    if not twin.ready():
        print(f"  round {r}: the twin did not set up; see {twin.log}")
        return None
    gate = h.row_lock()
    try:
        stack.produce(stream.messages(first, first + size))
        wait_until(lambda: store.lock_waits() >= 1, 5, step=0.02)
        twin.go()
        wait_until(lambda: store.lock_waits() >= 2, 2, step=0.02)
    finally:
        gate.release()
    started_at_s = twin.start_offset() == s
    held = wait_until(store.sleeping, 5, step=0.01)
    waited = held and wait_until(store.lock_waits, HOLD, step=0.01)
    status = twin.stop(timeout=30 + HOLD)
    end = s + size
    wait_until(lambda: (stack.position() or 0) >= end, 60, step=0.1)
    twin_stored = twin.stored() or 0
    log = service.output()
    line = next((m for m in STORED_BEFORE.finditer(log) if int(m.group(3)) == upto
                 and s <= int(m.group(1)) < upto), None)
    decoded = [int(i) for i in re.findall(rf"{stream.run}-(\d+)",
                                          log[:line.start()] if line else "")]
    straddled = bool(line and twin_stored) and max(decoded, default=-1) - first >= upto - s
    return {"s": s, "a": int(line.group(1)) if line else None, "p": upto, "end": end,
            "held": bool(held), "waited": bool(waited), "straddled": straddled,
            "twin": twin_stored, "daemon": h.records_stored() - before, "exit": status,
            "started_at_s": started_at_s}
