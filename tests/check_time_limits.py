#!/usr/bin/env python3
"""Fails when a test of the build has no time limit of its own (the TIMEOUT property): a test
without one that hangs would hold the whole run until something outside kills it.

Usage: check_time_limits.py CTEST BUILD_DIR"""
import json
import subprocess
import sys

ctest, build = sys.argv[1:3]
listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                         text=True, check=True, timeout=60)
tests = json.loads(listing.stdout)["tests"]
unbounded = []
for test in tests:
    limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
    if not limits or float(limits[0]) <= 0:
        unbounded.append(test["name"])
print(f"{len(tests)} tests, {len(tests) - len(unbounded)} with a time limit")
for name in unbounded:
    print(f"no time limit: {name}")
sys.exit(1 if unbounded or not tests else 0)
