"""The scripted SQL Server killed with SIGKILL (open transactions gone, committed rows kept in its
file) and started again 1 s later, in each of five windows of 2,000 events."""
import time

from harness import faulted_windows


def run(h):
    def restart(service):
        h.store.stop(kill=True)
        time.sleep(1)
        h.store.start()
    return faulted_windows(h, "peerrestart", 10000, 5, restart,
                           "SQL Server killed and restarted in 5 windows")
