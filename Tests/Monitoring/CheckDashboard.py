#!/usr/bin/env python3
"""Checks a Grafana dashboard of the plug-in's metrics with promtool.

    CheckDashboard.py PROMTOOL DASHBOARD.json WORK_DIR

Every query of every panel and template variable is given to `promtool check
rules` as a recording rule, with Grafana's variables replaced by values of the
same kind, so that a query that Prometheus would refuse fails here. The
dashboard must also hold together: unique panel ids, a data source and at
least one query per panel, and a panel that does not overlap another.
"""

import json
import os
import re
import subprocess
import sys

GRAFANA_VARIABLES = {
    "$__rate_interval": "5m",
    "$__interval": "1m",
    "$__range": "6h",
    '"$instance"': '".*"',
}


def panels_of(dashboard):
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def main():
    promtool, path, work = sys.argv[1:]
    with open(path, encoding="utf-8") as source:
        dashboard = json.load(source)

    problems = []
    queries = []
    ids = set()
    cells = {}
    for panel in panels_of(dashboard):
        name = f"panel {panel.get('id')} ({panel.get('title')!r})"
        if panel.get("id") in ids:
            problems.append(f"{name}: its id is not unique")
        ids.add(panel.get("id"))
        grid = panel.get("gridPos", {})
        for x in range(grid.get("x", 0), grid.get("x", 0) + grid.get("w", 0)):
            for y in range(grid.get("y", 0), grid.get("y", 0) + grid.get("h", 0)):
                if (x, y) in cells:
                    problems.append(f"{name} overlaps {cells[(x, y)]}")
                    break
                cells[(x, y)] = name
            else:
                continue
            break
        if panel.get("type") == "row":
            continue
        if not panel.get("datasource") or not panel.get("targets"):
            problems.append(f"{name}: no data source or no query")
        for target in panel.get("targets", []):
            queries.append((name, target.get("expr", "")))

    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") == "query":
            query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
            metric = re.fullmatch(r"label_values\((\w+), *\w+\)", query)
            if not metric:
                problems.append(f"variable {variable['name']}: not a label_values(METRIC, LABEL) query: {query}")
            else:
                queries.append((f"variable {variable['name']}", metric.group(1)))

    rules = {"groups": [{"name": "dashboard", "rules": []}]}
    for index, (name, expression) in enumerate(queries):
        for variable, value in GRAFANA_VARIABLES.items():
            expression = expression.replace(variable, value)
        if "$" in expression:
            problems.append(f"{name}: a Grafana variable that this check does not know: {expression}")
        rules["groups"][0]["rules"].append({"record": f"dashboard:query_{index}", "expr": expression})

    rules_file = os.path.join(work, "dashboard-queries.rules.json")
    with open(rules_file, "w", encoding="utf-8") as target:
        json.dump(rules, target)   # JSON is YAML
    check = subprocess.run([promtool, "check", "rules", rules_file], capture_output=True, text=True)
    if check.returncode != 0:
        problems.append("promtool refuses a query:\n" + check.stdout + check.stderr)

    for problem in problems:
        print(problem)
    print(f"{len(queries)} queries of {path}: {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
