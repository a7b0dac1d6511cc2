#!/usr/bin/env python3
"""Refuses lambdas with by-value captures written inside a co_await expression.

GCC 12 destroys such a lambda temporary twice (a double free when it captures a string, a
shared_ptr or a function). Bind the lambda to a variable before the co_await instead. Captures by
reference (`&`, `&x`) and `this` are harmless and allowed.
"""
import re
import sys
from pathlib import Path

ROOTS = ["foundation", "platform", "testing", "broker-core", "zerodha-backend", "quennovar-backend",
         "desktop-gateway", "app", "revud-iri-diradad", "dhan-backend", "fyers-backend", "bench"]
INTRO = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable|->)")


def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r'R"([^(]*)\((.*?)\)\1"', lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', lambda m: " " * len(m.group(0)), text)
    return text


def statement_end(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            return i
        i += 1
    return i


def harmless(captures):
    parts = [p.strip() for p in captures.split(",") if p.strip()]
    return all(p == "&" or p == "this" or re.fullmatch(r"&\s*\w+", p) for p in parts)


def main():
    problems = []
    top = Path(__file__).resolve().parents[2]
    for root in ROOTS:
        for path in sorted((top / root).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".hpp") or "build" in path.parts:
                continue
            text = strip_comments_and_strings(path.read_text(errors="replace"))
            for m in re.finditer(r"\bco_await\b", text):
                end = statement_end(text, m.end())
                for lam in INTRO.finditer(text, m.end(), end):
                    if not harmless(lam.group(1)):
                        line = text.count("\n", 0, lam.start()) + 1
                        problems.append(f"{path.relative_to(top)}:{line}: lambda [{lam.group(1)}] "
                                        "inside a co_await expression; bind it to a variable first")
    for p in sorted(set(problems)):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
