#!/usr/bin/env python3
"""Start-up of the program: `--help`, and browser mode up to the printed address.

Usage: bench/startup.py PROGRAM [BASELINE] [--runs N]

Measures wall time (median of N runs), peak resident memory and the number of shared libraries
mapped. With BASELINE (the same program built without the window shell) it prints the ratios.
Each browser-mode run has its own, empty application-data folders and no display.
"""
import argparse
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = re.compile(rb"http://127\.0\.0\.1:[0-9]+/\?hz_token=[0-9a-f]{64}")


def quiet_env(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    return env


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def shared_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
                libs.add(parts[5])
    return len(libs)


def run_help(program):
    start = time.perf_counter()
    proc = subprocess.Popen([program, "--help"], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{program} --help exited with {proc.returncode}")
    return took, usage.ru_maxrss


def run_browser(program, limit=20.0):
    with tempfile.TemporaryDirectory() as home:
        start = time.perf_counter()
        proc = subprocess.Popen([program, "--browser"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=quiet_env(home))
        seen = b""
        try:
            while not ADDRESS.search(seen):
                left = limit - (time.perf_counter() - start)
                ready, _, _ = select.select([proc.stdout], [], [], max(0.0, left))
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    proc.kill()
                    _, err = proc.communicate()
                    sys.exit(f"{program} --browser printed no address: "
                             f"{err.decode(errors='replace')}")
                seen += chunk
            took = time.perf_counter() - start
            return took, peak_kib(proc.pid), shared_libraries(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def measure(program, runs):
    helps = [run_help(program) for _ in range(runs)]
    browsers = [run_browser(program) for _ in range(runs)]
    return {
        "help_ms": statistics.median(t for t, _ in helps) * 1000,
        "help_kib": statistics.median(m for _, m in helps),
        "browser_ms": statistics.median(t for t, _, _ in browsers) * 1000,
        "browser_kib": statistics.median(m for _, m, _ in browsers),
        "browser_libs": statistics.median(n for _, _, n in browsers),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("baseline", nargs="?")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    rows = [("program", args.program, measure(args.program, args.runs))]
    if args.baseline:
        rows.append(("without window shell", args.baseline, measure(args.baseline, args.runs)))
    print(f"{'':22} {'--help ms':>10} {'--help MiB':>11} {'browser ms':>11} {'browser MiB':>12}"
          f" {'libraries':>10}")
    for name, _, m in rows:
        print(f"{name:22} {m['help_ms']:10.1f} {m['help_kib'] / 1024:11.1f} "
              f"{m['browser_ms']:11.1f} {m['browser_kib'] / 1024:12.1f} {m['browser_libs']:10.0f}")
    if len(rows) == 2:
        a, b = rows[0][2], rows[1][2]
        ratios = {k: a[k] / b[k] for k in ("help_ms", "help_kib", "browser_ms", "browser_kib")}
        print(f"{'ratio':22} {ratios['help_ms']:10.2f} {ratios['help_kib']:11.2f} "
              f"{ratios['browser_ms']:11.2f} {ratios['browser_kib']:12.2f}")
        worst = max(ratios.values())
        print(f"worst ratio {worst:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
