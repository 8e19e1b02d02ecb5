#!/usr/bin/python3
"""The Grafana dashboard as Grafana imports it: well-formed JSON with the keys a recent Grafana
needs, panels that do not overlap on the 24-column grid, every query on the data source variable
and naming only variables the dashboard defines. Also the metric-name extraction that the
end-to-end test applies to these queries against the service's live /metrics.

argv: DASHBOARD."""
import json
import os
import sys
import unittest

DASHBOARD = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "fixtures", "prometheus"))
from promql import dashboard_queries, exposition_names, metric_names, substitute  # noqa: E402

DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
PANEL_TYPES = {"row", "timeseries", "stat", "gauge", "bargauge", "table", "heatmap", "text"}


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dash = json.load(f)
        cls.panels = []
        for p in cls.dash["panels"]:
            cls.panels.append(p)
            cls.panels.extend(p.get("panels", []))

    def test_top_level_keys(self):
        d = self.dash
        for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("panels", list),
                          ("templating", dict), ("time", dict), ("tags", list),
                          ("annotations", dict), ("editable", bool), ("refresh", str)):
            with self.subTest(key=key):
                self.assertIsInstance(d.get(key), kind)
        self.assertGreaterEqual(d["schemaVersion"], 36)  # Grafana 9 and later
        self.assertRegex(d["uid"], r"^[A-Za-z0-9_-]{1,40}$")
        self.assertNotIn("id", d)  # a dashboard to import carries no database id
        self.assertEqual(set(d["time"]), {"from", "to"})

    def test_data_source_is_a_variable(self):
        variables = {v["name"]: v for v in self.dash["templating"]["list"]}
        ds = variables["datasource"]
        self.assertEqual((ds["type"], ds["query"]), ("datasource", "prometheus"))
        for v in variables.values():
            if v["type"] == "query":
                self.assertEqual(v["datasource"], DATASOURCE, v["name"])
        for p in self.panels:
            if p["type"] == "row":
                continue
            with self.subTest(panel=p["title"]):
                self.assertEqual(p["datasource"], DATASOURCE)
                self.assertTrue(p["targets"])
                for t in p["targets"]:
                    self.assertEqual(t["datasource"], DATASOURCE)

    def test_panels_unique_and_on_the_grid(self):
        ids = [p["id"] for p in self.panels]
        self.assertEqual(len(ids), len(set(ids)))
        cells = {}
        for p in self.panels:
            with self.subTest(panel=p["title"]):
                self.assertIn(p["type"], PANEL_TYPES)
                self.assertTrue(p["title"])
                g = p["gridPos"]
                self.assertEqual(set(g), {"h", "w", "x", "y"})
                self.assertTrue(all(isinstance(v, int) and v >= 0 for v in g.values()))
                self.assertTrue(g["w"] > 0 and g["h"] > 0 and g["x"] + g["w"] <= 24)
                for x in range(g["x"], g["x"] + g["w"]):
                    for y in range(g["y"], g["y"] + g["h"]):
                        self.assertNotIn((x, y), cells, f"overlaps {cells.get((x, y))!r}")
                        cells[(x, y)] = p["title"]
                refs = [t["refId"] for t in p.get("targets", [])]
                self.assertEqual(len(refs), len(set(refs)))

    def test_queries_name_metrics_and_known_variables(self):
        defined = {v["name"]: ".+" for v in self.dash["templating"]["list"]}
        queries = dashboard_queries(DASHBOARD)
        self.assertTrue(queries)
        for where, expr in queries:
            with self.subTest(where=where):
                substitute(expr, defined)  # raises on a variable the dashboard lacks
                self.assertTrue(metric_names(expr), expr)


class MetricNames(unittest.TestCase):
    def test_names_of_expressions(self):
        cases = [
            ("up", {"up"}),
            ('up{job="tallimer"} == 0', {"up"}),
            ('sum by (kind) (rate(a_total{instance=~"$instance", kind!="x"}[$__rate_interval]))',
             {"a_total"}),
            ('histogram_quantile(0.99, sum by (le) (rate(t_seconds_bucket[5m])))',
             {"t_seconds_bucket"}),
            ("sum(rate(t_sum[1m])) / sum(rate(t_count[1m]))", {"t_sum", "t_count"}),
            ("a > 0 and on (job, instance) b offset 15m > 1e3", {"a", "b"}),
            ("sum(x) without (topic) * on (job) group_left (version) info", {"x", "info"}),
            ('count(y{l="sum(z) and w"}) or vector(0)', {"y"}),
            ("max_over_time(lag[15m:1m]) unless ignoring (kind) inf_total", {"lag", "inf_total"}),
            ("ns:recorded:rate5m * 2", {"ns:recorded:rate5m"}),
            ("time() - start_time_seconds", {"start_time_seconds"}),
        ]
        for expr, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(metric_names(expr), want)

    def test_names_of_an_exposition(self):
        text = ("# HELP a_total A.\n# TYPE a_total counter\na_total 3\n"
                "# TYPE r_total counter\n"  # a labelled family without a child yet
                "# TYPE t_seconds histogram\nt_seconds_bucket{le=\"+Inf\"} 1\n"
                "t_seconds_sum 0.5\nt_seconds_count 1\n"
                'g{topic="x",partition="0"} 1.5e+09\n')
        self.assertEqual(exposition_names(text),
                         {"a_total", "r_total", "t_seconds_bucket", "t_seconds_sum",
                          "t_seconds_count", "g"})

    def test_grafana_variables(self):
        self.assertEqual(substitute('r(x{i=~"$instance",j="${job}"}[$__rate_interval])',
                                    {"instance": ".+", "job": "tallimer"}),
                         'r(x{i=~".+",j="tallimer"}[1m])')
        with self.assertRaises(KeyError):
            substitute("x{i=~\"$nothere\"}", {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
