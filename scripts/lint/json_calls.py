#!/usr/bin/env python3
"""Refuses nlohmann-json's own writer and reader outside foundation/json and test code.

One writer and one reader serve the whole system: `foundation::json::write` (shortest floats as
1e-7 and 1e16, records in declared member order, non-finite numbers as null) and
`foundation::json::parse` (no repeated members, a depth limit, integer and float kinds kept apart).
`.dump(` and nlohmann's `json::parse(` differ from them on every one of these points, so they are
refused in product code. Tests, test fakes and benchmarks (tests/, testing/, bench/) may use them.
`foundation::json::parse(`, and `json::parse(` in a file that names foundation::json `json`, are
the house reader and allowed.
"""
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the lints
from coawait_lambdas import ROOTS as ALL_ROOTS, strip_comments_and_strings

ROOTS = [r for r in ALL_ROOTS if r not in ("testing", "bench")]
EXEMPT_PARTS = {"tests", "testing", "bench", "build"}
HOUSE = Path("foundation/src/json")
DUMP = re.compile(r"\.dump\s*\(")
PARSE = re.compile(r"(?<![\w:])((?:::)?(?:\w+::)*)(\w*json)\s*::\s*parse\s*\(")
ALIAS = re.compile(r"\bnamespace\s+json\s*=\s*(::)?foundation::json\s*;")


def house_reader(qualifier, name, aliased):
    if name != "json":
        return False  # ordered_json::parse, basic_json::parse ...
    if qualifier in ("foundation::", "::foundation::"):
        return True
    return qualifier == "" and aliased


def problems_in(rel, text):
    text = strip_comments_and_strings(text)
    aliased = ALIAS.search(text) is not None
    found = []
    for m in DUMP.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        found.append(f"{rel}:{line}: .dump( writes JSON unlike foundation::json::write; use it")
    for m in PARSE.finditer(text):
        if house_reader(m.group(1), m.group(2), aliased):
            continue
        line = text.count("\n", 0, m.start()) + 1
        found.append(f"{rel}:{line}: {m.group(1)}{m.group(2)}::parse( reads JSON unlike "
                     "foundation::json::parse; use it")
    return found


def main():
    problems = []
    top = Path(__file__).resolve().parents[2]
    for root in ROOTS:
        for path in sorted((top / root).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".hpp", ".cc") or not path.is_file():
                continue
            rel = path.relative_to(top)
            if EXEMPT_PARTS.intersection(rel.parts) or rel.is_relative_to(HOUSE):
                continue
            problems += problems_in(rel, path.read_text(errors="replace"))
    for p in sorted(set(problems)):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
