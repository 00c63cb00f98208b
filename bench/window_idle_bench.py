#!/usr/bin/env python3
"""Idle window benchmark: the processor time that the window's web process
takes while nobody uses the window, beside a bare WebKitGTK window with a
one-line page (bench/window_reference.cpp) measured over the same seconds of
the same run, on the same display.

The window is the real program under Xvfb, started by WebKitWebDriver on an
onboarded installation whose listener is connected to the local relay. Its
main window shows a history whose newest rows hold a tampered message (its
glitch) and a received file; the text field is empty (its cursor): every
effect of the window is in view.

Three states of the window, each measured TURNS times over SECONDS:
  - at rest: nobody has touched the window for longer than its effects run
    after the last input;
  - after a key: the seconds that follow a key press, the effects running;
  - hidden: the window hidden with the tray's "Show / Hide".
The figure is the web process's processor time (user + system, every thread)
per second, in cores: the median of the turns. The whole program (the
program and its web engine's processes) is shown beside it.

usage: window_idle_bench.py <halvorstine> <reference> [--seconds=S] [--turns=N]
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from harness import Installation, start_relay, stop_process, wait_for  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
PROGRAM, REFERENCE = args[:2]
options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
SECONDS = float(options.get("seconds", 20))
TURNS = int(options.get("turns", 5))
AFTER_KEY = 8.0          # seconds measured after a key: within the time the effects run after it
APP_ID = "org.halvorstine.desktop"
WEB_PROCESS = "WebKitWebProces"  # its name as the kernel keeps it (15 characters)
TICK = os.sysconf("SC_CLK_TCK")


# ---- processes ----------------------------------------------------------------------

def descendants(pid):
    """The process and every process under it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return found


def cpu_seconds(pid, only=None):
    """Processor time (user + system) so far of the process and every process
    under it, or of those among them whose name begins with `only`."""
    total = 0.0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if only and not f.read().startswith(only):
                    continue
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK
        except FileNotFoundError:
            pass
    return total


def measure(pids, seconds):
    """Cores used over `seconds` of wall time: {(pid, only): cores}, every
    process measured over the same seconds."""
    keys = [(pid, only) for pid in pids for only in (WEB_PROCESS, None)]
    start = {k: cpu_seconds(*k) for k in keys}
    began = time.monotonic()
    time.sleep(seconds)  # the idle time being measured, not a wait for an event
    wall = time.monotonic() - began
    return {k: (cpu_seconds(*k) - start[k]) / wall for k in keys}


# ---- the window ---------------------------------------------------------------------

def history(n):
    """Rows as the interface saves them, the newest ones a tampered message and a received file."""
    rows = []
    for i in range(n - 2):
        incoming = i % 2 == 0
        rows.append({"plaintext": f"row {i}: about the report, Grüße 👍" + (" and more words" * (i % 5)),
                     "timestamp": f"{9 + i % 12:02d}:{i % 60:02d}:00", "sender_label": "bob" if incoming else "you",
                     "sig_ok": True, "direction": "incoming" if incoming else "outgoing", "kind": "text"})
    rows.append({"plaintext": "not from bob at all", "timestamp": "10:00:00", "sender_label": "bob", "sig_ok": False,
                 "direction": "incoming", "kind": "text"})
    rows.append({"plaintext": "received plan.pdf (2.0 KiB)", "timestamp": "10:00:01", "sender_label": "bob",
                 "sig_ok": True, "direction": "incoming", "kind": "file",
                 "file_meta": {"filename": "plan.pdf", "size": 2048, "saved_path": "/tmp/plan.pdf",
                               "sha256_hex": "ab" * 32, "sha256_ok": True}})
    return rows


def open_window(root, relay_url):
    inst = Installation(PROGRAM, root, "idle", env={"HALVORSTINE_DEFAULT_RELAYS": relay_url})
    d = inst.start()
    for cmd, a in (("generate_identity", {}), ("set_relays", {"urls": [relay_url]}), ("mark_onboarded", {})):
        kind, value = d.invoke(cmd, a)
        if kind != "ok":
            raise RuntimeError(f"{cmd}: {value}")
    path = os.path.join(inst.home, ".local", "share", APP_ID, "messages.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        json.dump(history(1000), f, ensure_ascii=False, indent=2)
    d.execute("location.reload()")
    wait_for(lambda: d.execute(
        "const p = document.querySelector('[data-testid=connection-pill]');"
        "return !!p && p.className.endsWith(' connected') && !!document.querySelector('.glitch')"
        " && !!document.querySelector('.block-cursor')"), "the main window, connected, with its effects in view")
    return inst, d


def effects_running(d):
    return d.execute("return document.documentElement.classList.contains('effects-awake')")


def main():
    root = tempfile.mkdtemp(prefix="halvorstine-bench-idle-")
    relay, relay_url = start_relay()
    reference = inst = None
    try:
        reference = subprocess.Popen([REFERENCE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not reference.stdout.readline().startswith("first-paint"):
            raise RuntimeError("the bare page reported no first paint")
        inst, d = open_window(root, relay_url)
        program = inst.app_pid()
        pids = [program, reference.pid]
        results = {}

        # At rest: WebDriver's questions are no input, so polling leaves the window alone.
        wait_for(lambda: not effects_running(d), "the effects to rest", timeout=120)
        results["at rest"] = [measure(pids, SECONDS) for _ in range(TURNS)]
        if effects_running(d):
            raise RuntimeError("the effects ran again while nobody was at the window")

        turns = []
        for _ in range(TURNS):
            wait_for(lambda: not effects_running(d), "the effects to rest", timeout=120)
            d.press("Shift")  # a key that types nothing
            wait_for(lambda: effects_running(d), "the effects to run after a key")
            turns.append(measure(pids, AFTER_KEY))
        results[f"{AFTER_KEY:.0f} s after a key"] = turns

        os.kill(program, signal.SIGHUP)  # the tray's "Show / Hide", through the test hooks
        wait_for(lambda: d.execute("return document.visibilityState") == "hidden", "the window hidden")
        results["hidden"] = [measure(pids, SECONDS) for _ in range(TURNS)]
        os.kill(program, signal.SIGHUP)

        print(f"idle processor use of the web process, in cores (median of {TURNS} turns; "
              f"{SECONDS:.0f} s each, {AFTER_KEY:.0f} s after a key), beside a bare WebKitGTK page "
              "measured over the same seconds:")
        print(f"  {'window':<22} {'web process':>12} {'bare page':>11} {'ratio':>8}   {'whole program':>14} "
              f"{'bare window':>12}")
        for state, turns in results.items():
            web = statistics.median(t[(program, WEB_PROCESS)] for t in turns)
            ref = statistics.median(t[(reference.pid, WEB_PROCESS)] for t in turns)
            whole = statistics.median(t[(program, None)] for t in turns)
            ref_whole = statistics.median(t[(reference.pid, None)] for t in turns)
            ratio = f"{web / ref:.2f} x" if ref > 0 else "-"
            print(f"  {state:<22} {web:12.4f} {ref:11.4f} {ratio:>8}   {whole:14.4f} {ref_whole:12.4f}", flush=True)
    finally:
        if inst:
            inst.close()
            inst.remove()
        if reference:
            stop_process(reference)
        stop_process(relay)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
