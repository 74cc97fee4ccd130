#!/usr/bin/env python3
"""Prints the expected FNV-1a 64 values and rule owners checked in
membership_test.cpp, computed here independently of the C++ code."""


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h ^= c
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


MEMBERS = ["alpha", "bravo", "charlie"]
RULES = ["metricquery:cpu_load", "metricquery:disk_usage", "metricquery:mem",
         "metricquery:net_errors", "metricquery:r07", "metricquery:\u00e9t\u00e9"]


def score(member, rule):
    return fnv1a64(member.encode() + b"\0" + rule.encode())


for text in ["", "a"]:
    print('{"%s", %#018xULL},' % (text, fnv1a64(text.encode())))
for m in MEMBERS:
    for r in RULES:
        print('{"%s", "%s", %#018xULL},' % (m, r, score(m, r)))
for r in RULES:
    # Highest score; on a tie the smaller name.
    best = sorted(MEMBERS, key=lambda m: (-score(m, r), m))[0]
    print('{"%s", "%s"},' % (r, best))
