"""kill -9 while the store stage's batch waits on the position row (a root session holds its
lock) and the receive task has taken and prepared the next batch behind it, five times; the lock
is released and the service started again after each kill."""
import time

from stack import wait_until


def run(h):
    rounds, size = 5, 4500  # a window is more than one batch of at most 3000 messages
    stream = h.stream(rounds * size)
    with h.consuming_run("kill9ahead") as service:
        waited = 0
        for first in range(0, stream.n, size):
            lock = h.row_lock()
            try:
                h.stack.produce(stream.messages(first, first + size))
                if wait_until(lambda: h.store.lock_waits() == 1, 10, step=0.02):
                    waited += 1
                time.sleep(0.5)  # the next batch is taken and prepared meanwhile
                service.kill()
            finally:
                lock.release()
            service.start()
        ok = h.check(stream, "kill -9 with a batch waiting and the next prepared ahead", 120,
                     f"; kills with a batch waiting on the row lock: {waited} of {rounds}")
    return ok and waited == rounds
