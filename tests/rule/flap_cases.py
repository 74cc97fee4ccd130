#!/usr/bin/env python3
"""Prints the percent state change of the histories checked in
alert_rule_test.cpp, computed here independently of the C++ code with
exact fractions: over the k transitions of a history (oldest first), weights
0.75 + 0.5 (i - 1) / (k - 1) for i = 1 to k, 100 x the weight of the changes
over the weight of all; none below 11 states."""

from fractions import Fraction

HISTORIES = [
    "nnnnnnnnnn",             # 10 states: too few
    "nnnnnnnnnnn",            # 11 steady states
    "nwnwnwnwnwn",            # every transition a change
    "wnnnnnnnnnn",            # only the oldest transition
    "nnnnnnnnnnw",            # only the newest
    "nnnnnwnnnnn",            # two changes in the middle
    "nwnwnwnwnwwwwwwwwwwww",  # 21 states: flapped, then settled
    "wwwwwwwwwwwnwnwnwnwnw",  # 21 states: settled, then flapping
    "ncncwcwnnwwccnnwncwnc",  # 21 mixed
    "nnnnnnnnnnnnnnnnnnnnc",  # 21, the newest change alone
]


def percent(history):
    if len(history) < 11:
        return None
    k = len(history) - 1
    weights = [Fraction(3, 4) + Fraction(1, 2) * (i - 1) / (k - 1) for i in range(1, k + 1)]
    changed = sum(w for i, w in enumerate(weights, 1) if history[i] != history[i - 1])
    return 100 * changed / sum(weights)


for h in HISTORIES:
    p = percent(h)
    print('{"%s", %s},' % (h, "std::nullopt" if p is None else repr(float(p))))
