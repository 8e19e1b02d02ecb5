"""The server read-only for 10 s while events arrive (400 a second). The service's login has
privileges on KYRReporting.* only (ALL ON *.* includes READ ONLY ADMIN and would write through).
Nothing may be dead-lettered: read-only is an outage, not poison."""
import os
import time

from stack import wait_until


def run(h):
    stack = h.stack
    with h.db_login(stack.db["DB_APP_USER"], stack.db["DB_APP_PASS"]):
        stream = h.stream(4400)
        with h.consuming_run("readonly") as service:
            stack.produce(stream.messages(0, 400))
            wait_until(lambda: stack.position() == stack.end_offset(), 60, step=0.1)
            with h.store.read_only():
                for first in range(400, stream.n, 400):
                    stack.produce(stream.messages(first, first + 400))
                    time.sleep(1)
            refused = service.output().count("read-only")
            dead = os.path.join(stack.service_dir, "deadletter")
            dead = os.listdir(dead) if os.path.isdir(dead) else []
            ok = h.check(stream, "database read-only 10 s", 120,
                         f"; log lines naming read-only: {refused}; dead-letter files: "
                         f"{len(dead)}")
        return ok and refused > 0 and not dead
