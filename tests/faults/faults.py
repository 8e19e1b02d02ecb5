#!/usr/bin/python3
"""Fault runs against the real service on a private loopback stack. Each run is bounded in time
and prints its figures: events produced, stored, duplicated and lost, faults injected.

  faults.py [--work DIR] [--store {mariadb,sqlserver}] BUILD [scenario ...]
  faults.py campaign --minutes M --seed S [--store {mariadb,sqlserver}] [--work DIR] [BUILD]

Scenarios: outage (database stopped 30 s during 20,000 events), kill9 (the service killed with
kill -9 ten times while 20,000 events are being stored, restarted each time), kill9ahead (the
service killed with kill -9 five times while its batch waits on the position row's lock and the
next batch is prepared ahead), dbkill (the
database killed with kill -9 and restarted five times while 20,000 events are being stored; no
file event is ever seen partly stored), zookeeper (ensemble restarted within and beyond the
session timeout), broker (the Kafka broker taken down and up), readonly (the database read-only
10 s while 4,000 events arrive), sigterm (SIGTERM while a save waits out a database outage),
mover (another writer, holding the position row's lock, stores the events below a position
inside the daemon's waiting batch and moves the position there, five times: the batch writes only
its tail), twins (a second consumer, tests/faults/twin.cc, reads the same partition from the same
position into the same store while 20,000 events are produced: each event stored by one of them).

With --store sqlserver (the scripted SQL Server of tests/fixtures/tds, TLS 1.2), only kill9,
droparray (connection closed mid-array), stallcommit (COMMIT held 45 s), peerrestart (kill -9).

Every scenario expects every event stored exactly once: nothing lost, nothing duplicated.
Run as root (the service runs in a mount namespace of its own). The run holds the daemon's fixed
ports (8088, 6060) for its whole length, as every runner of the daemon does (scripts/stack.py,
daemon_ports): another run waits for it, and it for another.

campaign: the service stores a paced stream of every kind of event (200 to 2,000 a second) for M
minutes while faults drawn from the seed S strike it and its peers, one or two at a time: the
service killed (-9) or stopped (SIGSTOP), the database killed, hung or read-only (the SQL Server
peer: its own faults), the broker down, ZooKeeper restarted or the session expired, a second
consumer, another writer moving the position, log-level changes, and loss, delay and partitions
between the service and each peer (campaign.py, nemesis.py). It runs in a private network
namespace. Each fault is printed as it starts and ends; the last line is
  campaign seed S: N events, F faults, lost L, duplicated D, partial P, peak RSS R MiB
and the exit status is 0 only when nothing was lost, duplicated or partly stored, the stored
position, the Kafka commit and the topic's end agree, every fault was injected and SIGTERM ended
the service within 15 s. BUILD defaults to the repository's build directory. A step that once
failed a campaign is kept as a fixed scenario: `campaign --fixed NAME` runs its faults once with
the same stream and checks (nemesis.FIXED: readonly-twin).

slowpeers: the same stream and check, with one slow peer held for the whole run instead of the
faults: 500 ms delay each way to the database, then 30 % of the packets to and from the broker
lost. The service must go on storing, retry no faster than its back-off and store every event
once; each run prints the rate it stored at and the connection attempts to each peer.

The harness (tests/faults/harness.py) starts, stops and kills the service, drives the store
(scripts/stackctl.py), feeds events and checks them; each scenario is a module of
tests/faults/scenarios.
"""
import argparse
import importlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netfaults  # noqa: E402
from harness import Harness  # noqa: E402
from scenarios import STORES  # noqa: E402
from stack import Stack, daemon_ports  # noqa: E402

SCENARIOS = sorted({name for names in STORES.values() for name in names})


def scenario(name):
    """The run(h) of a scenario module."""
    return importlib.import_module(f"scenarios.{name}").run


def run_scenarios(build, store, names, work=None):
    """Runs the named scenarios one after the other on a stack of their own (under work, else a
    new temporary directory) with store as the store; whether each one's checks held, by name."""
    daemon_ports()
    work = work or tempfile.mkdtemp(prefix="tallimer-faults.")
    stack = Stack.start(build, work, long_sessions=True, store=store)
    h = Harness(stack)
    results = {}
    try:
        stack.provision(loglevel="error")
        for name in names:
            results[name] = scenario(name)(h)
    finally:
        h.stop_all()
        Stack.stop(work)
    return results


def campaign_main(argv):
    ap = argparse.ArgumentParser(prog="faults.py campaign", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--store", choices=list(STORES), default="mariadb")
    ap.add_argument("--fixed", help="a fixed scenario kept from a failing seed (nemesis.FIXED): "
                    "its steps once, instead of the seed's schedule")
    ap.add_argument("--work")
    a = ap.parse_args(argv)
    if a.fixed is None and (a.minutes is None or a.seed is None):
        ap.error("--minutes and --seed are required (or --fixed NAME)")
    import nemesis
    if a.fixed is not None and a.fixed not in nemesis.FIXED:
        ap.error(f"unknown fixed scenario {a.fixed} (known: {', '.join(nemesis.FIXED)})")
    netfaults.enter_private_netns()
    import campaign
    work = a.work or tempfile.mkdtemp(prefix="tallimer-campaign.")
    sys.exit(campaign.run(a.build, a.store, a.minutes or 0, a.seed or 0, work,
                          fixed=a.fixed))


def slowpeers_main(argv):
    ap = argparse.ArgumentParser(prog="faults.py slowpeers", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--store", choices=list(STORES), default="mariadb")
    ap.add_argument("--work")
    a = ap.parse_args(argv)
    netfaults.enter_private_netns()
    import campaign
    work = a.work or tempfile.mkdtemp(prefix="tallimer-slowpeers.")
    results = {}
    for what, condition in campaign.SLOW_PEERS.items():
        print(f"\n==== {what}: {a.minutes} min on {a.store}", flush=True)
        results[what] = campaign.run(a.build, a.store, a.minutes, a.seed,
                                     os.path.join(work, what), condition)
    print("\n== summary: " + ", ".join(f"{k} {'ok' if v == 0 else 'FAILED'}"
                                      for k, v in results.items()))
    sys.exit(0 if not any(results.values()) else 1)


def main():
    if sys.argv[1:2] == ["campaign"]:
        campaign_main(sys.argv[2:])
    if sys.argv[1:2] == ["slowpeers"]:
        slowpeers_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--work")
    ap.add_argument("--store", choices=list(STORES), default="mariadb")
    ap.add_argument("scenarios", nargs="*")
    a = ap.parse_args()
    for name in a.scenarios:
        if name not in SCENARIOS:
            ap.error(f"unknown scenario {name}")
        if name not in STORES[a.store]:
            ap.error(f"scenario {name} does not run with --store {a.store} (that store runs: "
                     f"{', '.join(STORES[a.store])})")
    results = run_scenarios(a.build, a.store, a.scenarios or STORES[a.store], a.work)
    print("\n== summary: " + ", ".join(f"{k} {'ok' if v else 'FAILED'}" for k, v in results.items()))
    sys.exit(0 if all(results.values()) else 1)


if __name__ == "__main__":
    main()
