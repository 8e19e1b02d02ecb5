"""The Kafka broker taken down for 10 s and up again while 6,000 events arrive; the Kafka commits
resume to the partition's end."""
import os
import signal
import time

from stack import wait_until


def run(h):
    stack = h.stack
    pid = int(stack.kafka["KAFKA_BROKER_PID"])
    stream = h.stream(6000)
    with h.consuming_run("broker"):
        stack.produce(stream.messages(0, 3000))
        wait_until(lambda: stream.stored(stack)["chunkEventTable"][0] > 200, 60, step=0.5)
        os.kill(pid, signal.SIGUSR1)
        time.sleep(10)
        os.kill(pid, signal.SIGUSR2)
        stack.produce(stream.messages(3000, 6000))
        ok = h.check(stream, "broker down 10 s and up", 180)
        end = stack.end_offset()
        committed = wait_until(lambda: stack.committed()[0] == end, 20)
        print(f"  commits resumed to the end ({end}): {bool(committed)}")
    return ok and bool(committed)
