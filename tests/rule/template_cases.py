#!/usr/bin/env python3
"""Writes template_cases.inc, the table of expected texts for template_test.cpp.

Every expected text comes from python3's own format(), repr() and
str.format_map(), the reference behaviour of our template mini-language.
Run it from anywhere: python3 tests/rule/template_cases.py

Rows of the generated file:
  FORMAT_CASE(value_json, fmt, expected, is_error)
  REPR_CASE(value_json, expected)
  TEMPLATE_CASE(template, values_json, expected, is_error)
A value is JSON text, so that 90 stays an integer and 90.0 a float; the
non-JSON doubles are written inf, -inf, nan and -nan.
"""

import json
import math
import os
import random
import struct

FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 87.25, 87.45, 93.25, 90.0, 0.125, 0.375,
    1234.5678, -1234.5678, 1234567.891, 0.1 + 0.2, 9.995, 1e15, 1e16,
    9999999999999998.0, 123456789012345678.0, 1e-05, 0.0001, 0.00012345,
    1.5e-07, 1e100, 1e-100, 1.7976931348623157e308, 5e-324,
    float("inf"), float("-inf"), float("nan"),
]

# Every float against the common formats.
FLOAT_SPECS_ALL = ["", ".0f", ".1f", ".2f", "e", ".3e", "g", ".3g", ".3", "%", "n", "#"]

# More formats against a few floats.
FLOAT_SPECS_SOME = [
    "f", "F", ".10f", "#.0f", ".0e", "#.0e", "E", ".2E", ".1g", ".10g", "#g",
    "#.3g", "G", ".3G", ".1", ".0", "#.3", ".3n", ".1%", "+", " ", "-", "+.2f",
    " .2f", "-.2f", "10", "<10", "^10", "=10", ">10", "010", "010.2f",
    "+010.2f", "*^12.3f", "*<12", ">12.3e", "x=+12.1f", "\u00e9^11.1f", ",",
    "_", ",.2f", "_.2f", "015,.2f", "012_.1f", "0=15,.2f", "0>15,.2f", ",g",
    ",e", ",.0%", ",.3", "z", "z.1f", "z.2e", "z.0f", "z.3g", "z#010.3f",
    "#012.0f", "0<8", "0>8", "0^8", "0=8", "08", "16", "0", "00", "+g", " e",
    # not for floats, or malformed
    "d", "x", "X", "c", "s", "b", "o", ",n", "_n", ".f", ".2fx", ",_", "_,",
    "=", "^^", "\u00e9", "10.2ff", "+-f", "#z.1f",
]
FLOATS_SOME = [-1234.5678, -0.004, 1e16, float("inf")]

INTS = [0, 1, -1, 42, -42, 95, 255, 1234, -1234567, 65, 0x10FFFF, 2**53 + 1, 2**63 - 1, -(2**63), 2**64 - 1]

INT_SPECS_ALL = ["", "d", "x", "X", "#x", "b", "#o", ",", "_", "_x", "010", "+", "f", ".2f", "e", "g", "%", "n"]

INT_SPECS_SOME = [
    "c", "<5c", "^5c", "05c", "+c", "#c", ",c", "#b", "#X", "#012x", "#012_x",
    "#012_X", "_b", "_o", "#_o", ",x", ",b", "<10", ">10", "^10", "=10", "*=10",
    "+010", "-010", " 010", "+08,", "08,", "09,", "010,", "0=10,", "0>10,",
    "x=10,", "0<10", "_d", ",d", "n", ",n", "010n", "z", "zd", ".2", ".2d",
    "#.0f", ".0%", "E", ".3G", ",.2f", "_.1e", "s", "r", "i", "0", "#", "08.2f",
]
INTS_SOME = [65, -42, 1234567, -(2**63), 0x110000]

TEXTS = ["disk0", "", "h\u00e9llo w\u00f6rld"]
TEXT_SPECS = [
    "", "s", "10", "<10", ">10", "^10", "^9", "*^10", "x>8s", "\u00b7^9", "05",
    "010s", ".2", ".2s", "8.3", "^10.1", ".0", "=10", "+", " ", "-", "#", ",",
    "_", "z", "d", "f", "r", ".s", "010=",
]

TEMPLATES = [
    ("{obj} at {measure} (critical {critical})", {"obj": "disk0", "measure": 93.25, "critical": 90.0}),
    ("{obj} at {measure} (critical {critical})", {"obj": "disk0", "measure": 93.25, "critical": 95}),
    ("{obj} at {measure:.2f} (critical {critical})", {"obj": "disk0", "measure": 93.25, "critical": 90.0}),
    ("{measure:.1f}/{warning:.1f}", {"measure": 87.25, "warning": 87.45}),
    ("{{literal}} and }}{{", {}),
    ("{{{obj}}}", {"obj": "x"}),
    ("{{obj}}", {"obj": "x"}),
    ("", {}),
    ("plain text", {"a": 1}),
    ("{a}{b}{a}", {"a": 1, "b": "two"}),
    ("SELECT last(v) FROM m WHERE time > now() - {interval} AND v > {warning}",
     {"interval": "5m", "warning": 80}),
    ("v > {warning} OR v > {critical}", {"warning": 80.0, "critical": 1e3}),
    ("{host name}!", {"host name": "h"}),
    ("{h\u00e9}", {"h\u00e9": "\u00fc"}),
    ("{-1}", {"-1": "minus"}),
    ("{a:>{{}", {"a": 1}),
    ("{a:}", {"a": 1.5}),
    ("{a:x<6}", {"a": "}"}),
    # errors
    ("{missing}", {"a": 1}),
    ("{}", {"a": 1}),
    ("{:d}", {"a": 1}),
    ("{0}", {"0": 1}),
    ("{12}", {"12": 1}),
    ("a } b", {}),
    ("a { b", {"a": 1}),
    ("{a", {"a": 1}),
    ("{a:", {"a": 1}),
    ("{a:d", {"a": 1}),
    ("}", {}),
    ("{", {}),
    ("{a}}", {"a": 1}),
    ("{a:d}", {"a": 1.5}),
    ("{a:c}", {"a": 1.5}),
    ("{a:,s}", {"a": "x"}),
    ("{a:.f}", {"a": 1.5}),
    ("{a:xx}", {"a": 1.5}),
    ("{a} {b:.2f}", {"a": 1, "b": "text"}),
]


def cpp(text):
    """A C++ string literal holding the UTF-8 bytes of text."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '\\"':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def value_json(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "-nan" if math.copysign(1.0, value) < 0 else "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
    return json.dumps(value, ensure_ascii=False)


def format_row(value, fmt):
    try:
        return "FORMAT_CASE(%s, %s, %s, false)" % (cpp(value_json(value)), cpp(fmt), cpp(format(value, fmt)))
    except (ValueError, OverflowError):
        return "FORMAT_CASE(%s, %s, \"\", true)" % (cpp(value_json(value)), cpp(fmt))


def template_row(template, values):
    values_json = json.dumps(values, ensure_ascii=False)
    try:
        expected = template.format_map(values)
        return "TEMPLATE_CASE(%s, %s, %s, false)" % (cpp(template), cpp(values_json), cpp(expected))
    except (ValueError, KeyError, IndexError):
        return "TEMPLATE_CASE(%s, %s, \"\", true)" % (cpp(template), cpp(values_json))


def repr_values():
    rng = random.Random(20240518)
    values = [0.1, 1 / 3, 2 / 3, 100.0, 1e22, 1e23, 2.0**53, 2.0**63, 1e-4, 9.999999999999999e-05,
              1e16 - 2, 1e16 + 2, 123456789.123, 4.35, 0.3, 1.1, 2.675, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, -3.14159, -1e-300]
    while len(values) < 60:
        bits = rng.getrandbits(64)
        value = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(value):
            values.append(value)
    for digits in range(1, 18):
        values.append(round(rng.uniform(-1000, 1000), digits))
    return values


def main():
    rows = ["// Generated by template_cases.py from python3's format(), repr() and",
            "// str.format_map(); regenerate instead of editing.",
            "// clang-format off"]
    rows += [format_row(v, s) for v in FLOATS for s in FLOAT_SPECS_ALL]
    rows += [format_row(v, s) for v in FLOATS_SOME for s in FLOAT_SPECS_SOME]
    rows += [format_row(v, s) for v in INTS for s in INT_SPECS_ALL]
    rows += [format_row(v, s) for v in INTS_SOME for s in INT_SPECS_SOME]
    rows += [format_row(v, s) for v in TEXTS for s in TEXT_SPECS]
    rows.append(format_row(-float("nan"), "+"))
    rows.append(format_row(-float("nan"), ""))
    rows += ["REPR_CASE(%s, %s)" % (cpp(value_json(v)), cpp(repr(v))) for v in repr_values()]
    rows += [template_row(t, v) for t, v in TEMPLATES]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "template_cases.inc")
    with open(path, "w", encoding="ascii") as out:
        out.write("\n".join(rows) + "\n")
    print("%d rows written to %s" % (len(rows) - 3, path))


if __name__ == "__main__":
    main()
