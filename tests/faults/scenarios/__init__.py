"""The fault scenarios, one module each: run(h) takes a harness.Harness, injects the scenario's
faults, prints its figures and returns whether its checks held.

STORES names the scenarios each store runs, in the order faults.py runs them by default; the
others need what only that store has.
"""
STORES = {"mariadb": ["outage", "kill9", "kill9ahead", "dbkill", "zookeeper", "broker",
                      "readonly", "sigterm", "mover", "twins"],
          "sqlserver": ["kill9", "droparray", "stallcommit", "peerrestart"]}
