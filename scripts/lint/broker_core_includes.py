#!/usr/bin/env python3
"""Refuses an include of a back end or of the program from broker core.

Broker core is what every broker back end shares; a back end builds on it, never the other way
round. A header or source under broker-core/ (its tests included) that includes anything under
zerodha-backend/, revud-iri-diradad/, quennovar-backend/ or app/ would make every back end link
that one, and let it reach into its code, so it is refused. Both include forms count, and a
commented-out include does not.
"""
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the lints

ROOT = "broker-core"
FORBIDDEN = ("zerodha-backend/", "revud-iri-diradad/", "quennovar-backend/", "app/")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.MULTILINE)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)


def problems_in(rel, text):
    # Block comments are blanked with their line breaks kept, so line numbers stay right.
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    found = []
    for m in INCLUDE.finditer(text):
        target = m.group(1).lstrip("./")
        if target.startswith(FORBIDDEN):
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: broker core includes {m.group(1)}; a back end or the "
                         "program may build on broker core, not the reverse")
    return found


def main():
    problems = []
    top = Path(__file__).resolve().parents[2]
    for path in sorted((top / ROOT).rglob("*")):
        if path.suffix not in (".h", ".cpp", ".hpp", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(top)
        problems += problems_in(rel, path.read_text(errors="replace"))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
