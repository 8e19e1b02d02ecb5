"""The ensemble restarted within and beyond the session timeout while events arrive; the log
level still follows its node afterwards."""
import os
import subprocess
import sys
import time

from stack import FIXTURES


def run(h):
    stack = h.stack
    ctl = [sys.executable, os.path.join(FIXTURES, "zookeeper", "zkfixture.py")]
    zk_dir = stack.zk["ZK_DIR"]
    stream = h.stream(3100)
    with h.consuming_run("zookeeper") as service:
        stack.produce(stream.messages(0, 1000))
        t0 = time.monotonic()
        subprocess.run([*ctl, "stop", zk_dir], check=True)
        subprocess.run([*ctl, "restart", zk_dir], check=True)
        within = time.monotonic() - t0
        stack.produce(stream.messages(1000, 2000))
        t1 = time.monotonic()
        subprocess.run([*ctl, "stop", zk_dir], check=True)
        time.sleep(25)  # beyond the longest session timeout the ensemble allows
        subprocess.run([*ctl, "restart", zk_dir], check=True)
        beyond = time.monotonic() - t1
        stack.produce(stream.messages(2000, 3000))
        # The level still follows its node: debug lines appear once it says debug.
        stack.ctl("loglevel", "debug")
        i = 3000
        while i < 3100 and "msg=\"***Tallimer***" not in service.output():
            stack.produce(stream.messages(i, i + 1))
            i += 1
            time.sleep(0.5)
        level_ok = "msg=\"***Tallimer***" in service.output()
        stream.n = i
        stack.ctl("loglevel", "error")
        ok = h.check(stream, "ZooKeeper restarts", 120,
                     f"; down {within:.1f} s (within the session) and {beyond:.1f} s (beyond "
                     f"it); level followed the node afterwards: {level_ok}")
    return ok and level_ok
