"""The scripted SQL Server holds back a batch's COMMIT 45 s, in two windows of 3,000 events: in
the first before it commits (nothing of the batch stored), in the second once it has committed
(the service cannot know that). The service must give up on it within its query timeout (an
attention or a closed connection ends the stall), leave that connection and offer the batch
again: stored again after the first, found stored (the position) after the second."""

QUERY_TIMEOUT = 20  # seconds: the service's bound on a statement, COMMIT included
STALL = 45  # more than twice that


def run(h):
    faults = [{"kind": "stall", "seconds": STALL, "on": "commit", "after": after}
              for after in (False, True)]
    stream = h.stream(3000 * len(faults))
    with h.consuming_run("stallcommit"):
        mark = h.store.log_mark()
        struck, left = h.armed_windows(stream, faults)
        log = h.store.log(mark)
        held = []
        for stall in struck:
            end = next((e for e in log if e["t"] >= stall["t"] and e["spid"] == stall["spid"]
                        and e["kind"] in ("attention", "disconnect")), None)
            held.append((stall["fault"]["after"], end and end["t"] - stall["t"],
                         end and end.get("reason", end["kind"])))
        bounded = all(t is not None and t < 2 * QUERY_TIMEOUT for _, t, _ in held)
        ok = h.check(stream, f"COMMIT held back {STALL} s", 120,
                     f"; stalls {len(struck)} of {len(faults)}, "
                     + ", ".join(f"{'after' if after else 'before'} committing ended after "
                                 + (f"{t:.1f} s ({how})" if t is not None else "NEVER")
                                 for after, t, how in held))
    return ok and len(struck) == len(faults) and not left and bounded
