#!/usr/bin/env python3
"""Prints the expected FNV-1a 64 values, mixed ownership scores and rule owners
checked in membership_test.cpp, computed here independently of the C++ code,
then how realistic rule names spread over 2 to 5 members (the table of
docs/scale.md)."""

MASK = 0xFFFFFFFFFFFFFFFF


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h ^= c
        h = (h * 0x100000001B3) & MASK
    return h


def fmix64(h):
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & MASK
    h ^= h >> 33
    return h


MEMBERS = ["alpha", "bravo", "charlie"]
RULES = ["metricquery:cpu_load", "metricquery:disk_usage", "metricquery:mem",
         "metricquery:net_errors", "metricquery:r07", "metricquery:\u00e9t\u00e9"]


def score(member, rule):
    return fmix64(fnv1a64(member.encode() + b"\0" + rule.encode()))


def owner(members, rule):
    # Highest score; on a tie the smaller name.
    return sorted(members, key=lambda m: (-score(m, rule), m))[0]


for text in ["", "a"]:
    print('{"%s", %#018xULL},' % (text, fnv1a64(text.encode())))
for value in [1, 0xCBF29CE484222325]:
    print('{%#018xULL, %#018xULL},' % (value, fmix64(value)))
for m in MEMBERS:
    for r in RULES:
        print('{"%s", "%s", %#018xULL},' % (m, r, score(m, r)))
for r in RULES:
    print('{"%s", "%s"},' % (r, owner(MEMBERS, r)))

# 300 rules: three kinds of check, each on 100 hosts of its own.
CHECKS = ["metricquery:%s_%s%03d" % (check, host, i)
          for check, host in [("cpu", "db"), ("disk", "web"), ("mem", "app")]
          for i in range(100)]
DAEMONS = ["talmerd-a", "talmerd-b", "talmerd-c", "talmerd-d", "talmerd-e"]
print()
print("| members | rules per member |")
print("|---|---|")
for m in range(2, 6):
    counts = [sum(owner(DAEMONS[:m], r) == d for r in CHECKS) for d in DAEMONS[:m]]
    print("| %d | %s |" % (m, ", ".join(str(c) for c in counts)))
