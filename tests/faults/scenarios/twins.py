"""The daemon and the twin (tests/faults/twin.cc) consume the same partition from the same
position and store into one database while 20,000 events are produced window by window: every
event stored once, split between the two."""
from harness import stored_before


def run(h):
    stack = h.stack
    stream = h.stream(20000)
    stack.ctl("loglevel", "warn")
    try:
        with h.consuming_run("twins") as service:
            start = stack.position()
            before = h.records_stored()
            twin = h.twin("twins-twin")
            began = twin.start_offset()
            h.feed(stream)
            ok = h.check(stream, "two consumers of one partition", 300,
                         f"; both started at {start}: {began == start}")
            daemon = h.records_stored() - before
            status = twin.stop()
            for name, text, stored in (("daemon", service.output(), daemon),
                                       ("twin", twin.output(), twin.stored())):
                lines = stored_before(text)
                skipped = sum(last - first + 1 for first, last, _ in lines)
                print(f"  {name}: stored {stored} events; {len(lines)} batches found {skipped} "
                      "events stored before by the other")
            total = daemon + (twin.stored() or 0)
            print(f"  stored by both: {total} of {stream.n}; twin exit status {status}")
    finally:
        stack.ctl("loglevel", "error")
    return ok and began == start and total == stream.n and status == 0
