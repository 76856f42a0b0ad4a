#!/usr/bin/env python3
"""Proposes the rows of tests/time_limits.txt from measured test runs: each test's limit a few
times its slowest run, rounded up to a step, so that like tests share a row.

Usage: scripts/time-limits.py RUN...

Each RUN is what ctest left of one run: the JUnit file that scripts/test.sh writes
(build/<preset>/test-times.xml), ctest's own log of its last run
(build/<preset>/Testing/Temporary/LastTest.log) or ctest's printed output. Several runs give each
test its slowest. The rows go to standard output, a test group's at a time (the tests of one
gtest suite, or a test of its own); tests that no run has are left for the table's last rows."""
import math
import re
import sys
import xml.etree.ElementTree as ElementTree
from collections import defaultdict

# A limit is this many times the slowest run, at least the floor: a test that takes a second
# still has to start a process, and a busy machine may hold it a few seconds.
FACTOR = 3
FLOOR = 10
# A test no run measured yet (added since) has this until the table is refreshed.
CATCH_ALL = 120
STEPS = (10, 15, 20, 30, 45, 60, 90, 120, 180, 240, 300, 450, 600, 900)

HEADER = """\
# Each test's time limit in seconds, for the debug build; sanitized builds scale it (3 x under
# AddressSanitizer, 5 x under ThreadSanitizer, tests/CMakeLists.txt). A row is a regular
# expression for a test's whole name, or for a group of like tests (one gtest suite), and the
# first row that matches a test gives its limit. Made by scripts/time-limits.py from {runs}
# run(s) of {tests} tests: {factor} x the slowest run, at least {floor} s, rounded up to a step;
# the slowest run is beside each row. The last row holds tests added since, at {catch_all} s.
#
# test or group                                                          limit  slowest (s)"""

PRINTED = re.compile(r"Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?[A-Za-z ]*?\s+([\d.]+) sec")
LOGGED_NAME = re.compile(r"^\d+/\d+ Testing: (\S+)")
LOGGED_TIME = re.compile(r"^Test time =\s*([\d.]+) sec")


def runs_of(path):
    """(test name, seconds) of every test the file tells of."""
    with open(path, errors="replace") as f:
        text = f.read()
    if text.lstrip().startswith("<?xml") or text.lstrip().startswith("<testsuite"):
        for case in ElementTree.fromstring(text).iter("testcase"):
            yield case.get("name"), float(case.get("time", "0"))
        return
    name = None
    for line in text.splitlines():
        if m := PRINTED.search(line):
            yield m.group(1), float(m.group(2))
        elif m := LOGGED_NAME.match(line):
            name = m.group(1)
        elif (m := LOGGED_TIME.match(line)) and name:
            yield name, float(m.group(1))
            name = None


def limit_for(seconds):
    wanted = max(FLOOR, math.ceil(FACTOR * seconds))
    return next((step for step in STEPS if step >= wanted), wanted)


def group_of(name):
    """Its gtest suite (what comes before the first dot), or the test itself."""
    return name.split(".", 1)[0]


def pattern(name):
    """A regular expression for the name. gtest_discover_tests adds a parameter's bytes to the
    names of parameterised tests ("  # GetParam() = ..."), which may change from build to build:
    those are matched by what comes before."""
    name, _, parameter = name.partition("  # GetParam()")
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name) + (".*" if parameter else "")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    slowest = {}
    for path in sys.argv[1:]:
        for name, seconds in runs_of(path):
            slowest[name] = max(seconds, slowest.get(name, 0.0))
    if not slowest:
        sys.exit("time-limits: no test times in " + ", ".join(sys.argv[1:]))
    groups = defaultdict(dict)
    for name, seconds in slowest.items():
        groups[group_of(name)][name] = seconds
    print(HEADER.format(runs=len(sys.argv) - 1, tests=len(slowest), factor=FACTOR, floor=FLOOR,
                        catch_all=CATCH_ALL))
    for group in sorted(groups):
        tests = groups[group]
        limits = {name: limit_for(seconds) for name, seconds in tests.items()}
        values = list(limits.values())
        common = max(set(values), key=lambda v: (values.count(v), -v))
        # The tests of a group that need more than most of it get rows of their own, first.
        for name in sorted(tests):
            if limits[name] > common:
                print(f"{pattern(name):<72} {limits[name]:>5}  {tests[name]:.1f}")
        inside = max(seconds for name, seconds in tests.items() if limits[name] <= common)
        rows = pattern(group) if list(tests) == [group] else pattern(group) + r"\..*"
        print(f"{rows:<72} {common:>5}  {inside:.1f}")
    print(f"{'.*':<72} {CATCH_ALL:>5}  -")

if __name__ == "__main__":
    main()
