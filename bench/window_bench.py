#!/usr/bin/env python3
"""Window benchmark: time from process start to the page's first paint, and
the resident memory of the program with all its WebKit processes after 10
idle seconds; beside the same figures of a bare WebKitGTK window with a
one-line page, measured in the same run. Runs under Xvfb.

usage: window_bench.py <halvorstine binary> <reference binary> [runs]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM, REFERENCE = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
IDLE = 10.0


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children_of(p))
    return pids


def memory_kib(pid):
    """Sum of Rss and of Pss over the process and its descendants."""
    rss = pss = 0
    names = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return rss, pss, names


def one_run(binary, measure_memory):
    home = tempfile.mkdtemp(prefix="halvorstine-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config", HALVORSTINE_REPORT_FIRST_PAINT="1")
    start = time.time()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "first-paint":
            raise RuntimeError(f"{binary} reported no first paint")
        paint_ms = float(line[1]) - start * 1000.0
        mem = None
        if measure_memory:
            time.sleep(IDLE)  # the idle period being measured, not a wait for an event
            mem = memory_kib(proc.pid)
        return paint_ms, mem
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def measure(binary):
    paints, mem = [], None
    for i in range(RUNS):
        paint, m = one_run(binary, measure_memory=(i == RUNS - 1))
        paints.append(paint)
        mem = m or mem
    return paints, mem


def main():
    one_run(REFERENCE, False)  # warm the file cache for both
    one_run(PROGRAM, False)
    program_paints, program_mem = measure(PROGRAM)
    ref_paints, ref_mem = measure(REFERENCE)
    print(f"first paint after process start ({RUNS} runs, median / min):")
    print(f"  halvorstine window   {statistics.median(program_paints):8.1f} ms / {min(program_paints):8.1f} ms")
    print(f"  bare WebKitGTK page  {statistics.median(ref_paints):8.1f} ms / {min(ref_paints):8.1f} ms  (reference)")
    print(f"resident memory after {IDLE:.0f} idle seconds, process and its WebKit processes (RSS / PSS):")
    for name, (rss, pss, names) in (("halvorstine window  ", program_mem), ("bare WebKitGTK page ", ref_mem)):
        print(f"  {name}  {rss / 1024:8.1f} MiB / {pss / 1024:8.1f} MiB  [{', '.join(names)}]"
              + ("  (reference)" if name.startswith("bare") else ""))


if __name__ == "__main__":
    main()
