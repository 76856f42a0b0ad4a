#!/usr/bin/env python3
"""Reads an `strace -f` log and reports what decoder processes (and their threads) did after
they confined themselves (their seccomp filter loaded): the system calls with counts, the
calls the sandbox refused (EPERM or EACCES, ENOSYS for the calls answered so on purpose, and
the traps of decoders started with --report-refusals), and the folders they opened files in."""
import collections
import os
import re
import sys

LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")
CLONE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?clone3?\b.*= (\d+)$")
EXEC = re.compile(r'^(\d+)\s+execve\("[^"]*lumaro-decoder"')
GONE = re.compile(r"^(\d+)\s+\+\+\+ (exited|killed)")
OPENED = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]+)".*= \d+$')
REFUSED = re.compile(r"= -1 (EPERM|EACCES|ENOSYS) ")
TRAPPED = re.compile(r"^(\d+)\s+--- SIGSYS \{.*si_syscall=__NR_(\w+)")

decoders, confined = set(), set()
counts, refused, folders = collections.Counter(), collections.Counter(), collections.Counter()
examples = {}
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if (m := EXEC.match(line)):
        decoders.add(m.group(1))
        confined.discard(m.group(1))
        continue
    if (m := GONE.match(line)):
        decoders.discard(m.group(1))
        confined.discard(m.group(1))
        continue
    if (t := TRAPPED.match(line)) and t.group(1) in confined:
        key = f"{t.group(2)} trapped"
        refused[key] += 1
        examples.setdefault(key, line[:200])
        continue
    m = LINE.match(line)
    if not m or m.group(1) not in decoders:
        continue
    pid, call = m.groups()
    if (c := CLONE.match(line)):
        decoders.add(c.group(2))
        if pid in confined:
            confined.add(c.group(2))
    if pid in confined:
        counts[call] += 1
        # After a trap, the handler's return shows the EPERM it gave the trapped call.
        if (r := REFUSED.search(line)) and call != "rt_sigreturn":
            path = re.search(r'"([^"]+)"', line)
            key = f"{call} {r.group(1)}" + (f" {os.path.dirname(path.group(1))}" if path else "")
            refused[key] += 1
            examples.setdefault(key, line[:200])
        if (o := OPENED.search(line)):
            folders[os.path.dirname(o.group(1))] += 1
    if call == "seccomp" and "SECCOMP_SET_MODE_FILTER" in line and "= 0" in line:
        confined.add(pid)

print("system calls after confinement:")
for call, n in counts.most_common():
    print(f"{n:10d}  {call}")
print("\nrefused by the sandbox:")
for key, n in refused.most_common():
    print(f"{n:10d}  {key:28s} {examples[key]}")
print("\nfolders files were opened in:")
for folder, n in folders.most_common():
    print(f"{n:10d}  {folder}")
