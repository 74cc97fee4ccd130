// Number text shared by the layers that write numbers for people and for
// InfluxDB: the template formatting of the daemon and the line protocol of the
// InfluxDB client. All functions are pure and thread-safe.
#pragma once

#include <string>

namespace talmer {

/// Shortest text that reads back to the same double: fixed notation with at least one digit after
/// the point when the decimal exponent is -4..15 (90.0, 0.5, 0.0001), exponent notation with sign
/// and at least two exponent digits otherwise (1e-05, 1e+16, 1.5e-07, 1e+100); inf, -inf, nan; -0.0
/// for negative zero.
std::string float_repr(double value);

/// Text of `value` by format code e, f, g (each possibly upper case) or r (shortest round trip),
/// with `precision` digits after the point (e, f) or significant digits (g; 0 counts as 1).
/// `alternate` keeps the point and, for g, the trailing zeros; `no_negative_zero` writes a value
/// that rounds to zero without its minus sign; `add_dot_0` keeps a point and one digit on integral
/// results in fixed notation, and moves g to exponent form one digit earlier. Infinities and NaN
/// are inf and nan (INF and NAN for upper-case codes). No padding, grouping or sign for positive
/// values: the caller lays those out.
std::string double_text(double value, char code, int precision, bool alternate,
                        bool no_negative_zero, bool add_dot_0);

}  // namespace talmer
