"""SIGTERM while a save waits out a database outage: the service ends in time with status 0, and
the next start stores the events."""
import time

from stack import wait_until


def run(h):
    stream = h.stream(8)
    h.stack.commit_start()
    service = h.run("sigterm")
    service.start(consuming=True)
    h.store.down()
    h.stack.produce(stream.messages(0, 8))
    waited = wait_until(lambda: "Error while saving" in service.output(), 30)
    t0 = time.monotonic()
    status = service.stop(timeout=30)
    took = time.monotonic() - t0
    h.store.up()
    again = h.run("sigterm-restart")
    again.start()
    ok = h.check(stream, "SIGTERM during the outage wait", 60,
                 f"; the save had failed: {bool(waited)}; exit status {status} after {took:.2f} s")
    again.stop()
    return ok and status == 0
