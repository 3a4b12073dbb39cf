#!/usr/bin/env python3
"""Prints the x87 kernels' power-series coefficient tables (fpu/x87_kernels.cc).

Every coefficient is an exact rational (1/(k+1)!, 1/(2k+1), (-1)^k/(2k+1)!, ...), so it
is rounded here to the nearest quadruple-precision value (113-bit significand, ties to
even) in exact integer arithmetic, with no floating point in between. Run once and paste
the rows; the terms counts are what keep each series' truncation error below 2^-72 of
the result over the kernel's whole argument range (see the note in x87_kernels.cc).

  tools/gen_x87_coefficients.py [exp_terms log_terms sin_terms cos_terms atan_terms]
"""
import sys
from fractions import Fraction
from math import factorial


def quad_bits(value: Fraction):
    """The correctly rounded quad encoding of a nonzero rational as (high, low) words."""
    sign = 1 if value < 0 else 0
    v = abs(value)
    e = v.numerator.bit_length() - v.denominator.bit_length()
    if Fraction(2) ** e > v:
        e -= 1
    # v = m / 2^112 x 2^e with m in [2^112, 2^113): round m to nearest even.
    scaled = v * Fraction(2) ** (112 - e)
    m, rem = divmod(scaled.numerator, scaled.denominator)
    twice = 2 * rem
    if twice > scaled.denominator or (twice == scaled.denominator and m & 1):
        m += 1
    if m == 1 << 113:
        m >>= 1
        e += 1
    bits = (sign << 127) | ((e + 16383) << 112) | (m & ((1 << 112) - 1))
    return bits >> 64, bits & ((1 << 64) - 1)


def table(name, terms, coefficient, label):
    print(f"const quad128_t {name}[{terms}] = {{")
    for k in range(terms):
        hi, lo = quad_bits(coefficient(k))
        print(f"    Q(0x{hi:016X}ull, 0x{lo:016X}ull),  // {label(k)}")
    print("};")


def main():
    counts = [int(a) for a in sys.argv[1:]] or [20, 14, 11, 11, 20]
    exp_n, log_n, sin_n, cos_n, atan_n = counts
    sign = lambda k: "-" if k & 1 else ""
    table("exp_coefficients", exp_n, lambda k: Fraction(1, factorial(k + 1)),
          lambda k: f"1/{factorial(k + 1)}")
    table("log_coefficients", log_n, lambda k: Fraction(1, 2 * k + 1), lambda k: f"1/{2 * k + 1}")
    table("sin_coefficients", sin_n, lambda k: Fraction((-1) ** k, factorial(2 * k + 1)),
          lambda k: f"{sign(k)}1/{factorial(2 * k + 1)}")
    table("cos_coefficients", cos_n, lambda k: Fraction((-1) ** k, factorial(2 * k)),
          lambda k: f"{sign(k)}1/{factorial(2 * k)}")
    table("atan_coefficients", atan_n, lambda k: Fraction((-1) ** k, 2 * k + 1),
          lambda k: f"{sign(k)}1/{2 * k + 1}")


if __name__ == "__main__":
    main()
