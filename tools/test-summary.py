#!/usr/bin/env python3
"""The last line of a test run: how many tests were skipped, counted by reason.

  test-summary.py JUNIT.xml [--tests TESTS.json] [--require-guests IMAGES ...]

JUNIT.xml is what `ctest --output-junit` wrote; a skipped test's reason is the first
"SKIP: ..." line of its output (or unittest's "skipped '...'", the message of
GoogleTest's GTEST_SKIP). With --require-guests, TESTS.json (`ctest --show-only=json-v1`)
tells which tests need the guest images (the fixtures kv_guest_images*): when every
IMAGES folder holds its SHA256SUMS and one of them skipped, or when an image fixture
skipped, the summary says which and the exit status is 1."""
import argparse
import collections
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

GUEST_FIXTURES = ("kv_guest_images", "kv_guest_images_amd64")


def reason_of(output, message):
    for line in output.splitlines():
        found = re.search(r"SKIP:\s*(.*)", line)
        if found and found.group(1).strip():
            return found.group(1).strip()
        found = re.search(r"skipped '(.*)'", line)
        if found:
            return found.group(1)
    # GoogleTest: "file:line: Skipped", then the message on the lines after it.
    found = re.search(r": Skipped\n([^\n]+)", output)
    if found and not found.group(1).startswith("["):
        return found.group(1).strip()
    if message and message not in ("SKIP_REGULAR_EXPRESSION_MATCHED",) and not message.startswith("SKIP_RETURN_CODE"):
        return message
    return "no reason given"


def shorten(reason):
    """Paths of this machine vary from run to run: a reason keeps only their last part."""
    reason = re.sub(r"(?:/[^\s/'\"():,]+){2,}/([^\s/'\"():,]+)", r"\1", reason)
    return reason if len(reason) <= 100 else reason[:97] + "..."


def guest_tests(tests_json):
    with open(tests_json) as f:
        tests = json.load(f).get("tests", [])
    needing, fixtures = set(), set()
    for t in tests:
        for p in t.get("properties", []):
            value = p.get("value")
            values = value if isinstance(value, list) else [value]
            if p.get("name") == "FIXTURES_REQUIRED" and any(v in GUEST_FIXTURES for v in values):
                needing.add(t["name"])
            if p.get("name") == "FIXTURES_SETUP" and any(v in GUEST_FIXTURES for v in values):
                fixtures.add(t["name"])
    return needing, fixtures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("junit")
    p.add_argument("--tests")
    p.add_argument("--require-guests", nargs="+", metavar="IMAGES")
    a = p.parse_args()
    try:
        root = ET.parse(a.junit).getroot()
    except (OSError, ET.ParseError) as e:
        print("test-summary: cannot read %s: %s" % (a.junit, e))
        return 1
    total = 0
    skipped = {}
    for case in root.iter("testcase"):
        total += 1
        if case.get("status") not in ("notrun", "disabled"):
            continue
        out = case.findtext("system-out") or ""
        mark = case.find("skipped")
        message = mark.get("message", "") if mark is not None else case.get("status")
        if "Fixture dependency failed" in out or "Required files missing" in out:
            continue  # counted as failures by ctest, not as skips
        skipped[case.get("name")] = shorten(reason_of(out, message))

    status = 0
    if a.require_guests:
        needing, fixtures = guest_tests(a.tests)
        made = all(os.path.exists(os.path.join(folder, "SHA256SUMS")) for folder in a.require_guests)
        bad = sorted(n for n in skipped if n in fixtures or (made and n in needing))
        if bad:
            status = 1
            print("Guest tests skipped where the guest images exist (or could not be made):")
            for name in bad:
                print("  %s: %s" % (name, skipped[name]))

    counts = collections.Counter(skipped.values())
    if counts:
        parts = ["%d %s" % (n, reason) for reason, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))]
        print("Skipped %d of %d tests: %s" % (len(skipped), total, "; ".join(parts)))
    else:
        print("Skipped 0 of %d tests" % total)
    return status


if __name__ == "__main__":
    sys.exit(main())
