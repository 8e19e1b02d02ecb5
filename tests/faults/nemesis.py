"""The campaign's faults: every kind it can inject, what each holds while it lasts, and the
schedule a seed draws.

A kind holds resources (the service process, the database server, the network to a peer, ...);
two faults at the same time never share one, so that each can be undone on its own. The schedule
deals the kinds from a shuffled deck, so that a run meets every kind before it meets one twice,
and sometimes adds a second fault that overlaps the first. Everything drawn (kinds, lengths,
offsets, parameters, gaps) comes from the seed, in a fixed order: a seed replays the schedule,
not the timing.
"""
import dataclasses
import random


@dataclasses.dataclass(frozen=True)
class Kind:
    name: str
    holds: frozenset
    lengths: tuple  # seconds, drawn uniformly
    stores: tuple = ("mariadb", "sqlserver")
    params: object = None  # rng -> dict of the fault's parameters


def _choice(name, values):
    return lambda rng: {name: rng.choice(values)}


def _uniform(name, lo, hi):
    return lambda rng: {name: round(rng.uniform(lo, hi))}


# The ensemble's longest session (tests/fixtures/zookeeper: tickTime 500, so 10 s at most): a
# partition longer than this expires the service's session on the server.
ZK_SESSION_MAX = 10

KINDS = [
    Kind("service-kill9", frozenset({"service"}), (0, 3)),  # length: the wait before the restart
    Kind("service-stop", frozenset({"service"}), (1, 15)),
    Kind("db-kill9", frozenset({"dbserver"}), (1, 12)),
    Kind("db-hang", frozenset({"dbserver"}), (1, 25)),
    Kind("db-readonly", frozenset({"dbserver"}), (2, 15), stores=("mariadb",)),
    Kind("peer-fault", frozenset({"dbserver"}), (5, 20), stores=("sqlserver",),
         params=lambda rng: {"fault": _peer_fault(rng)}),
    Kind("broker-down", frozenset({"kafka"}), (2, 15)),
    Kind("zk-restart", frozenset({"zkserver"}), (0, 6)),
    Kind("zk-expire", frozenset({"zknet"}), (ZK_SESSION_MAX + 3, ZK_SESSION_MAX + 8)),
    Kind("second-consumer", frozenset({"consumer2"}), (5, 25)),
    Kind("mover", frozenset({"consumer2"}), (60, 60), params=_uniform("ahead", 200, 3000)),
    Kind("loglevel", frozenset({"zkserver"}), (2, 10),
         params=_choice("level", ("debug", "info", "error"))),
    Kind("loss-zk", frozenset({"zknet"}), (5, 20), params=_uniform("percent", 5, 40)),
    Kind("loss-db", frozenset({"dbnet"}), (5, 20), params=_uniform("percent", 5, 40)),
    Kind("loss-kafka", frozenset({"kafka"}), (5, 20), params=_uniform("percent", 5, 40)),
    Kind("partition-zk", frozenset({"zknet"}), (2, 20)),
    Kind("partition-db", frozenset({"dbnet"}), (2, 20)),
    Kind("partition-kafka", frozenset({"kafka"}), (2, 20)),
    Kind("delay-zk", frozenset({"zknet"}), (5, 20), params=_uniform("ms", 20, 800)),
    Kind("delay-db", frozenset({"dbnet"}), (5, 20), params=_uniform("ms", 20, 800)),
    Kind("delay-kafka", frozenset({"kafka"}), (5, 20), params=_uniform("ms", 20, 800)),
]


def _peer_fault(rng):
    """One of the scripted SQL Server's own faults (tests/fixtures/tds/tds_control.py)."""
    kind = rng.choice(("error", "stall", "close", "truncate"))
    if kind == "error":
        # Errors the service waits out (a deadlock victim, a read-only database, a full log, a
        # busy Azure database): it rolls back and offers the batch again.
        return {"kind": "error", "number": rng.choice((1205, 3906, 9002, 40501)),
                "row": rng.randint(1, 50)}
    if kind == "stall":
        return {"kind": "stall", "seconds": rng.randint(2, 30),
                "on": rng.choice(("commit", "rpc")), "after": rng.random() < 0.5}
    return {"kind": kind, "after_rows": rng.randint(1, 100)}


def kinds_for(store):
    return [k for k in KINDS if store in k.stores]


@dataclasses.dataclass
class Fault:
    kind: Kind
    at: float  # seconds after its step starts
    length: float
    params: dict

    def describe(self):
        extra = "".join(f" {k}={v}" for k, v in self.params.items())
        return f"{self.kind.name}{extra} for {self.length:.1f} s"


def schedule(seed, store):
    """The endless schedule of a seed: (faults of the step, quiet seconds after it), step by
    step."""
    rng = random.Random(seed)
    kinds = kinds_for(store)
    deck = []
    while True:
        if not deck:
            deck = kinds[:]
            rng.shuffle(deck)
        first = deck.pop()
        faults = [_fault(rng, first, 0.0)]
        if rng.random() < 0.4:
            free = [k for k in kinds if not (k.holds & first.holds)]
            second = rng.choice(free)
            faults.append(_fault(rng, second, rng.uniform(0, faults[0].length / 2)))
        yield faults, rng.uniform(1, 6)


def _fault(rng, kind, at):
    length = rng.uniform(*kind.lengths)
    return Fault(kind, at, length, kind.params(rng) if kind.params else {})


# Steps that once failed a campaign, kept as fixed scenarios (faults.py campaign --fixed NAME):
# each a list of steps, each step a list of (kind, offset, length, parameters).
FIXED = {
    # Seed 303 on MariaDB, step 13: a second consumer started during a read-only window cannot
    # set up its store (1290) and must be started again; its wait to consume must not hold up
    # the window's end.
    "readonly-twin": [[("db-readonly", 0.0, 14.8, {}), ("second-consumer", 5.0, 5.8, {})]],
}


def fixed_schedule(name):
    """The steps of a fixed scenario, as schedule() gives them (2 s quiet after each)."""
    kinds = {k.name: k for k in KINDS}
    return [([Fault(kinds[k], at, length, params) for k, at, length, params in step], 2.0)
            for step in FIXED[name]]


def rates(seed):
    """The stream's rate (events a second) from the seed: a new one every 10 s, 200 to 2,000."""
    rng = random.Random(f"rate-{seed}")
    while True:
        yield rng.randint(200, 2000)
