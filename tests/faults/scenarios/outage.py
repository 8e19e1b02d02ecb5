"""The database stopped for 30 s while 20,000 events are being stored; the liveness probe must
answer meanwhile."""
import threading
import time

from stack import wait_until


def run(h):
    stream = h.stream(20000)
    with h.consuming_run("outage") as service:
        feeder = threading.Thread(target=h.feed, args=(stream,))
        feeder.start()
        # Once 1,000 chunk events are stored, so that the outage lands while events flow.
        wait_until(lambda: stream.stored(h.stack)["chunkEventTable"][0] > 1000, 120, step=0.5)
        t0 = time.monotonic()
        h.store.down()
        alive_during = wait_until(service.alive, 5)
        time.sleep(30)
        h.store.up()
        down = time.monotonic() - t0
        feeder.join()
        return h.check(stream, "database outage", 300,
                       f"; database down {down:.1f} s; liveness during outage "
                       f"{'200' if alive_during else 'NO ANSWER'}")
