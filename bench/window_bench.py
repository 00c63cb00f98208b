#!/usr/bin/env python3
"""Window benchmark, the real program under Xvfb driven through WebKitWebDriver.

1. First paint and memory: time from process start to the page's first
   contentful paint, and the resident memory of the program with all its
   WebKit processes after 10 idle seconds; beside the same figures of a bare
   WebKitGTK window with a one-line page, measured in the same run, in turns
   with the program.
2. Long histories: an onboarded installation whose messages.json holds 1,000,
   10,000 or 100,000 realistic records (English and German, emoji in about
   30 % of them, 1.5 % long messages, 1 % file rows: about 31 MB at 100,000;
   written by the history maker), beside the same installation with an empty
   history:
   - start -> last rows in view: process start until the stream shows its
     newest row (the listener's row, which follows the history's rows);
   - start -> whole history: process start until the stream holds every
     row of the history (the older parts come after the newest);
   - incoming message -> row in view: a second installation (a headless host)
     sends through the local relay; from the send until the row is wholly
     inside the stream;
   - the page's long tasks while each message arrives and is saved (Long
     Tasks entries where the engine has them, else the lateness of a 5 ms
     timer: a task of that length held the page);
   - the program's main thread: its busy stretches while each message
     arrives and is saved (HALVORSTINE_MAIN_LOOP_LOG), their sum and the
     longest, and the longest piece of the program's own work in them;
   - the web process's PSS and the program's own RSS after the messages.

usage: window_bench.py <halvorstine> <reference> <headless host> <history maker> [first-paint pairs]
                       [--sizes=1000,10000,100000] [--histories-only] [--first-paint-only]
"""
import json
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from harness import HeadlessInstallation, WebDriver, free_port, start_relay, stop_process, wait_for  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
PROGRAM, REFERENCE, HEADLESS, HISTORY_MAKER = args[:4]
RUNS = int(args[4]) if len(args) > 4 else 10  # pairs of first-paint runs
SIZES = [1000, 10000, 100000]
for a in sys.argv[1:]:
    if a.startswith("--sizes="):
        SIZES = [int(s) for s in a.split("=", 1)[1].split(",") if s]
IDLE = 10.0
PAINT_LIMIT = 120.0      # seconds for a window to report its first paint
APP_ID = "org.halvorstine.desktop"
START_LIMIT = 240.0      # seconds for the window to show its rows
MESSAGE_LIMIT = 120.0    # seconds for one incoming message to show
MESSAGES = 3             # incoming messages per history
AFTER_ROW = 3.0          # seconds after a row shows that still count for it (the save follows 0.5 s later)


# ---- processes and memory -------------------------------------------------------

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


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children_of(p))
    return pids


def memory_kib(pid, only=None):
    """Sum of Rss and of Pss over the process and its descendants (those whose
    name starts with `only`, when given)."""
    rss = pss = 0
    names = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            if only and not name.startswith(only):
                continue
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            names.append(name)
        except FileNotFoundError:
            pass
    return rss, pss, names


def file_pss_kib(pid, only=None):
    """The part of the Pss that is pages of files (the engine's libraries):
    the process shares them with every other process that maps the same
    files, so this part falls when other WebKit processes run on the machine
    at the time and rises when they end, whatever the page holds."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if only and not f.read().strip().startswith(only):
                    continue
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss_File:"))
        except FileNotFoundError:
            pass
    return total


# ---- part 1: first paint and memory -----------------------------------------------

def first_line(proc, limit):
    """The process's first line of output, or None when none came in time."""
    ready, _, _ = select.select([proc.stdout], [], [], limit)
    return proc.stdout.readline() if ready else None


def one_run(binary, cache, measure_memory):
    """Process start to first paint (ms), with a fresh home; the caches
    (`cache`, kept across the runs of one side) are warm after the first run."""
    home = tempfile.mkdtemp(prefix="halvorstine-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=cache,
               XDG_CONFIG_HOME=home + "/config", HALVORSTINE_REPORT_FIRST_PAINT="1",
               HALVORSTINE_UPDATE_ENDPOINT="https://127.0.0.1:1/halvorstine/{{target}}/{{current_version}}")
    start = time.time()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = (first_line(proc, PAINT_LIMIT) or "").split()
        if len(line) != 2 or line[0] != "first-paint":
            raise RuntimeError(f"{binary} reported no first paint")
        paint_ms = float(line[1]) - start * 1000.0
        mem = None
        if measure_memory:
            time.sleep(IDLE)  # the idle period being measured, not a wait for an event
            mem = memory_kib(proc.pid)
        return paint_ms, mem
    finally:
        # The web engine's processes outlive the program for a moment and
        # still write their caches into its home: the home goes once they
        # are gone too.
        helpers = tree(proc.pid)[1:]
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        deadline = time.time() + 20
        while time.time() < deadline and any(running(p) for p in helpers):
            time.sleep(0.05)
        shutil.rmtree(home, ignore_errors=True)


def first_paint_and_memory():
    """The program and the bare page in turns (program first in one pair, the
    page first in the next), so that a change in the machine's load falls on
    both alike; each side keeps its caches (the engine's, the shader cache)
    from a first run that is not counted, as a user's start finds them."""
    sides = {"program": PROGRAM, "reference": REFERENCE}
    caches = {name: tempfile.mkdtemp(prefix=f"halvorstine-bench-cache-{name}-") for name in sides}
    paints = {name: [] for name in sides}
    mem = {}
    try:
        for name, binary in sides.items():
            one_run(binary, caches[name], False)
        for i in range(RUNS):
            order = ["program", "reference"] if i % 2 == 0 else ["reference", "program"]
            for name in order:
                paint, m = one_run(sides[name], caches[name], measure_memory=(i == RUNS - 1))
                paints[name].append(paint)
                if m:
                    mem[name] = m
    finally:
        for cache in caches.values():
            shutil.rmtree(cache, ignore_errors=True)
    program, reference = paints["program"], paints["reference"]
    ratio = statistics.median(program) / statistics.median(reference)
    pair_ratios = [p / r for p, r in zip(program, reference)]
    print(f"first contentful paint after process start ({RUNS} pairs in turns, warm caches; median / min / max):")
    print(f"  halvorstine window   {statistics.median(program):8.1f} / {min(program):8.1f} / {max(program):8.1f} ms"
          f"   = {ratio:.2f} x reference (pairs: {min(pair_ratios):.2f}-{max(pair_ratios):.2f} x,"
          f" median {statistics.median(pair_ratios):.2f} x)")
    print(f"  bare WebKitGTK page  {statistics.median(reference):8.1f} / {min(reference):8.1f} / {max(reference):8.1f} ms"
          "   (reference)")
    print(f"resident memory after {IDLE:.0f} idle seconds, process and its WebKit processes (RSS / PSS):")
    for name, label in (("program", "halvorstine window  "), ("reference", "bare WebKitGTK page ")):
        rss, pss, names = mem[name]
        print(f"  {label}  {rss / 1024:8.1f} MiB / {pss / 1024:8.1f} MiB  [{', '.join(names)}]"
              + ("  (reference)" if name == "reference" else ""), flush=True)


# ---- part 2: installations --------------------------------------------------------

def home_of(inst):
    return os.path.join(inst.dir, "home")


def data_dir(inst):
    return os.path.join(home_of(inst), ".local/share", APP_ID)


def ok(inst, cmd, args=None):
    kind, value = inst.call(cmd, args)
    if kind != "ok":
        raise RuntimeError(f"{cmd}: {value}")
    return value


def keys_of(inst):
    with open(os.path.join(data_dir(inst), "keys.json")) as f:
        return json.load(f)


def bind_contact(inst, label, signing_pub):
    path = os.path.join(data_dir(inst), "contacts.json")
    with open(path) as f:
        book = json.load(f)
    for c in book["contacts"]:
        if c["label"] == label:
            c["signing_pub"] = signing_pub
    with open(path, "w") as f:
        json.dump(book, f, indent=2)


def prepare(root, relay_url):
    """Alice (the window's installation, prepared headless) and Bob (who
    sends), each knowing the other with a bound signing key."""
    alice = HeadlessInstallation(HEADLESS, root, "bench-alice")
    bob = HeadlessInstallation(HEADLESS, root, "bench-bob")
    for inst in (alice, bob):
        ok(inst, "generate_identity")
        ok(inst, "set_relays", {"urls": [relay_url]})
        ok(inst, "mark_onboarded")
    alice_addr, bob_addr = ok(alice, "get_address"), ok(bob, "get_address")
    ok(alice, "add_contact", {"label": "bob", "address": bob_addr})
    ok(bob, "add_contact", {"label": "alice", "address": alice_addr})
    alice.close()  # the window takes over alice's folder
    bind_contact(alice, "bob", keys_of(bob)["signing_public"])
    bind_contact(bob, "alice", keys_of(alice)["signing_public"])
    return alice, bob


def write_history(inst, n):
    """n realistic records, as the program saves them."""
    path = os.path.join(data_dir(inst), "messages.json")
    subprocess.run([HISTORY_MAKER, str(n), path], check=True)
    return os.path.getsize(path)


# ---- part 2: the window -------------------------------------------------------------

PROBE = r"""
if (!window.__bench) {
  const b = window.__bench = {gaps: [], longtasks: [], rowAt: null, method: "timer"};
  // The page's tasks: a timer asks to run every 5 ms; when it runs late, a
  // task held the page that long.
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 50) b.gaps.push([performance.timeOrigin + last, now - last]);
    last = now;
    setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  if (typeof PerformanceObserver !== "undefined" && (PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
    b.method = "longtask";
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longtasks.push([performance.timeOrigin + e.startTime, e.duration]);
    }).observe({type: "longtask"});
  }
  // Whether the newest row holding a text lies wholly inside the stream.
  b.inView = (text) => {
    const stream = document.querySelector("[data-testid=stream]");
    if (!stream) return false;
    const box = stream.getBoundingClientRect();
    const rows = document.querySelectorAll("[data-testid=row]");
    for (let i = rows.length - 1; i >= 0; i--) {
      if (!rows[i].textContent.includes(text)) continue;
      const r = rows[i].getBoundingClientRect();
      return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    }
    return false;
  };
  // Notes the first frame in which that row is in view.
  b.watch = (text) => {
    b.rowAt = null;
    const check = () => {
      if (b.inView(text)) b.rowAt = performance.timeOrigin + performance.now();
      else requestAnimationFrame(check);
    };
    check();
  };
  // Notes the first frame in which the stream holds at least n rows before
  // a row drawn (the rows in view are the newest: their places count the
  // rows before them).
  b.watchCount = (n) => {
    b.countAt = null;
    const check = () => {
      let most = -1;
      for (const row of document.querySelectorAll("[data-testid=row]")) most = Math.max(most, Number(row.dataset.index));
      if (most >= n) b.countAt = performance.timeOrigin + performance.now();
      else requestAnimationFrame(check);
    };
    check();
  };
}
return window.__bench.method;
"""


class Window:
    """The program on alice's folder, started by WebKitWebDriver through a
    wrapper that notes its start time and pid."""

    def __init__(self, alice, root):
        self.alice = alice
        self.dir = tempfile.mkdtemp(prefix="window-", dir=root)
        self.start_file = os.path.join(self.dir, "start")
        self.pid_file = os.path.join(self.dir, "pid")
        self.loop_log = os.path.join(self.dir, "main-loop.log")
        self.wrapper = os.path.join(self.dir, "run")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"date +%s.%N > \"{self.start_file}\"\n"
                    f"echo $$ > \"{self.pid_file}\"\n"
                    f"exec \"{PROGRAM}\" \"$@\"\n")
        os.chmod(self.wrapper, 0o755)
        home = home_of(alice)
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        HALVORSTINE_MAIN_LOOP_LOG=self.loop_log,
                        HALVORSTINE_UPDATE_ENDPOINT="https://127.0.0.1:1/halvorstine/{{target}}/{{current_version}}")
        self.driver_proc = None
        self.d = None

    def start(self):
        port = free_port()
        self.driver_log = open(os.path.join(self.dir, "webdriver.log"), "wb")
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                            stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.d = WebDriver(port)
        wait_for(lambda: self.d.request("GET", "/status", timeout=5)["value"]["ready"], "WebKitWebDriver")
        self.d.new_session(self.wrapper, ["--automation"])
        self.d.set_script_timeout(MESSAGE_LIMIT)

    def started_at(self):
        return float(wait_for(lambda: open(self.start_file).read().strip(), "the start time"))

    def pid(self):
        return int(wait_for(lambda: open(self.pid_file).read().strip(), "the pid"))

    def probe(self, timeout):
        """Installs the page probe once the page and its bridge are there."""
        return wait_for(lambda: self.d.execute(
            "return document.readyState === 'complete' && !!window.halvorstine") and self.d.execute(PROBE),
            "the page", timeout=timeout)

    def busy(self, since, until, kind="loop"):
        """The lengths (ms) of the program's main-loop stretches, or of its own
        work of one kind ("call": a page call taken over, "answer": one handed
        back), that began in [since, until] (Unix seconds)."""
        lengths = []
        try:
            with open(self.loop_log) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 3 and fields[2] == kind and since * 1000 <= float(fields[0]) <= until * 1000:
                        lengths.append(float(fields[1]))
        except FileNotFoundError:
            pass
        return lengths

    def close(self):
        if self.d:
            self.d.delete_session()
        try:
            pid = int(open(self.pid_file).read().strip())
            processes = tree(pid)  # the web engine's write into the home until they end
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not any(running(p) for p in processes), "the program to end", timeout=60)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass
        except Exception:
            os.kill(pid, signal.SIGKILL)
        if self.driver_proc:
            stop_process(self.driver_proc)
            self.driver_log.close()


def page_tasks(d, since, until):
    """The page's long tasks that began in [since, until] (Unix seconds): the
    engine's entries where it has them, else the timer's late runs."""
    got = d.execute("const b = window.__bench; return {m: b.method, t: b.method === 'longtask' ? b.longtasks : b.gaps};")
    return got["m"], [length for start, length in got["t"] if since * 1000 <= start <= until * 1000]


def program_rss_kib(pid):
    """The program's own resident memory (its WebKit processes not counted)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Rss:"))


def run_history(alice, bob, root, n):
    size = write_history(alice, n)
    w = Window(alice, root)
    result = {"n": n, "file_mb": size / 1e6}
    try:
        w.start()
        started = w.started_at()
        method = w.probe(START_LIMIT)
        result["method"] = method
        # The listener's row follows the history's rows: once it is in view,
        # the newest rows are.
        w.d.execute("window.__bench.watch('listen'); window.__bench.watchCount(arguments[0])", n)
        shown = wait_for(lambda: w.d.execute("return window.__bench.rowAt"), "the rows in view", timeout=START_LIMIT)
        result["start_s"] = shown / 1000 - started
        whole = wait_for(lambda: w.d.execute("return window.__bench.countAt"), "the whole history",
                         timeout=START_LIMIT)
        result["whole_s"] = whole / 1000 - started
        # The page listens on its first default relay; this installation's own
        # list holds only the local relay.
        w.d.invoke("restart_listener")
        wait_for(lambda: w.d.invoke("get_connection_status") == ("ok", "connected"), "the connection", timeout=60)
        time.sleep(AFTER_ROW)  # let the start settle, so that its saves and paints are not counted below
        latencies, worst_tasks, page_busy, main_busy, main_longest, own_longest = [], [], [], [], [], []
        for k in range(MESSAGES):
            text = f"incoming {n} {k} {random.randrange(10**9)}"
            w.d.execute("window.__bench.watch(arguments[0])", text)
            sent = time.time()
            ok(bob, "send_message", {"contactLabel": "alice", "body": text})
            row_at = wait_for(lambda: w.d.execute("return window.__bench.rowAt"), "the incoming row",
                              timeout=MESSAGE_LIMIT) / 1000
            latencies.append(row_at - sent)
            time.sleep(AFTER_ROW)  # the save follows the row; its work counts for the message
            until = row_at + AFTER_ROW
            method, tasks = page_tasks(w.d, sent, until)
            worst_tasks.append(max(tasks, default=0.0))
            page_busy.append(sum(tasks))
            stretches = w.busy(sent, until)
            main_busy.append(sum(stretches))
            main_longest.append(max(stretches, default=0.0))
            own = w.busy(sent, until, "call") + w.busy(sent, until, "dispatch") + w.busy(sent, until, "answer")
            own_longest.append(max(own, default=0.0))
        result.update(incoming_s=statistics.median(latencies), longest_task_ms=max(worst_tasks),
                      page_busy_ms=statistics.median(page_busy), main_busy_ms=statistics.median(main_busy),
                      main_longest_ms=max(main_longest), own_longest_ms=max(own_longest))
        rss, pss, names = memory_kib(w.pid(), only="WebKitWebProces")
        result["web_pss_mb"] = pss / 1024
        result["program_rss_mb"] = program_rss_kib(w.pid()) / 1024
        result["web_file_pss_mb"] = file_pss_kib(w.pid(), only="WebKitWebProces") / 1024
    except Exception as e:  # a history the window cannot handle within the limits
        result["failed"] = f"{type(e).__name__}: {e}"
    finally:
        w.close()
    return result


def long_histories():
    root = tempfile.mkdtemp(prefix="halvorstine-bench-history-")
    relay, relay_url = start_relay()
    bob = None
    try:
        alice, bob = prepare(root, relay_url)
        results = [run_history(alice, bob, root, n) for n in [0] + SIZES]
    finally:
        if bob:
            bob.close()
        stop_process(relay)
        shutil.rmtree(root, ignore_errors=True)

    base = results[0]
    print("long histories (the empty history is the reference; page tasks by "
          f"{base.get('method', '?')}; {MESSAGES} incoming messages each, median):")
    print(f"  {'history':>10} {'file':>8} {'start->rows':>12} {'start->whole':>13} {'incoming->row':>14} "
          f"{'longest page task':>18} {'page busy/msg':>14} {'main busy/msg':>14} {'longest main':>13} "
          f"{'of it ours':>11} {'program RSS':>12} {'web PSS':>9}")
    for r in results:
        label = "empty" if r["n"] == 0 else f"{r['n']:,}"
        if "failed" in r:
            print(f"  {label:>10} {r['file_mb']:6.1f}MB  failed: {r['failed']}")
            continue

        def ratio(key):
            return f" ({r[key] / base[key]:.2f}x)" if r is not base and base.get(key) else ""
        print(f"  {label:>10} {r['file_mb']:6.1f}MB {r['start_s']:9.2f} s{ratio('start_s'):8} "
              f"{r['whole_s']:6.2f} s{ratio('whole_s'):8} "
              f"{r['incoming_s']:8.2f} s{ratio('incoming_s'):8} {r['longest_task_ms']:15.0f} ms "
              f"{r['page_busy_ms']:11.0f} ms {r['main_busy_ms']:11.0f} ms {r['main_longest_ms']:10.0f} ms "
              f"{r['own_longest_ms']:8.0f} ms {r['program_rss_mb']:9.0f} MB "
              f"{r['web_pss_mb']:6.0f} MB (files {r['web_file_pss_mb']:.0f} MB)",
              flush=True)
    print("  (main: the program's main thread, its busy stretches while a message arrives and is saved; "
          "ours: the longest of its own pieces of work in them: a page call taken over, dispatched, or its answer "
          "handed back)")
    by_n = {r["n"]: r for r in results if "failed" not in r}
    if 1000 in by_n and 100000 in by_n:
        big, small = by_n[100000], by_n[1000]
        print(f"  web PSS 100,000 / 1,000: {big['web_pss_mb'] / small['web_pss_mb']:.2f}x")
        # The files' part of the Pss is divided among all the processes that
        # map the engine's libraries, those of other programs running at the
        # time too: the ratio of the rest is the page's own memory alone.
        own = [r["web_pss_mb"] - r["web_file_pss_mb"] for r in (big, small)]
        print(f"  web PSS without the files' pages 100,000 / 1,000: {own[0] / own[1]:.2f}x "
              f"({own[0]:.0f} MB / {own[1]:.0f} MB)")
        print(f"  program RSS 100,000 / 1,000: {big['program_rss_mb'] / small['program_rss_mb']:.2f}x "
              f"({big['program_rss_mb']:.0f} MB / {small['program_rss_mb']:.0f} MB)")
    if 0 in by_n and 100000 in by_n:
        print(f"  start -> whole history 100,000 / empty: {by_n[100000]['whole_s'] / by_n[0]['whole_s']:.2f}x")


def main():
    if "--histories-only" not in sys.argv:
        first_paint_and_memory()
    if "--first-paint-only" not in sys.argv:
        long_histories()


if __name__ == "__main__":
    main()
