"""The service killed with kill -9 in each of ten windows of events, started again each time."""
from harness import faulted_windows


def run(h):
    def kill(service):
        service.kill()
        service.start()
    return faulted_windows(h, "kill9", 10000 if h.stack.peer else 20000, 10, kill,
                           "kill -9 of the service in 10 windows")
