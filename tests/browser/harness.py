"""Shared pieces of the browser tests: a virtual display, a WebDriver client
for WebKitWebDriver, and the program under test in its own home directory.

Only the standard library is used. Every process started here is stopped by
its pid in `close()`.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request
import zlib

WAIT = float(os.environ.get("HALVORSTINE_TEST_WAIT", "60"))  # seconds; generous on a loaded machine


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=WAIT, interval=0.1):
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the peer may not be up yet
            last_error = e
        time.sleep(interval)
    raise TestFailure(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except FileNotFoundError:
        return False


def stop_process(proc, timeout=15):
    """Asks a started process to end (SIGTERM) and kills it when it has not
    ended within `timeout` seconds; always reaps it."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def png_pixels(png):
    """The pixels of an 8-bit RGB or RGBA PNG without interlacing (what
    WebDriver screenshots are), as rows of (r, g, b) tuples."""
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "a PNG image")
    pos, chunks, header = 8, [], None
    while pos < len(png):
        length = int.from_bytes(png[pos:pos + 4], "big")
        kind, data = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = data
        elif kind == b"IDAT":
            chunks.append(data)
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    check(depth == 8 and colour in (2, 6) and interlace == 0, f"an 8-bit RGB(A) PNG: {header!r}")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(b"".join(chunks))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=WAIT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            payload = e.read()
            raise TestFailure(f"WebDriver {method} {path}: HTTP {e.code}: {payload[:500]!r}")

    def new_session(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        answer = self.request("POST", "/session", caps, timeout=WAIT * 2)
        self.session = answer["value"]["sessionId"]
        return answer["value"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})["value"]

    def execute_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})["value"]

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; gives ("ok", value) or ("error", text)."""
        script = """
            const done = arguments[arguments.length - 1];
            window.halvorstine.invoke(arguments[0], arguments[1]).then(
                (v) => done({ok: v === undefined ? null : v}),
                (e) => done({error: e instanceof Error ? e.message : ("not an Error: " + String(e))}));
        """
        r = self.execute_async(script, command, args if args is not None else {})
        return ("ok", r["ok"]) if "ok" in r else ("error", r["error"])

    # WebDriver's codes of the keys that have no character of their own.
    KEYS = {"PageUp": "\ue00e", "PageDown": "\ue00f", "End": "\ue010", "Home": "\ue011", "Tab": "\ue004",
            "Shift": "\ue008"}

    def press(self, key):
        """One press of a key, as the keyboard gives it: down, then up. Named
        keys (PageUp, Home, ...) by their name, others by their character."""
        value = self.KEYS.get(key, key)
        self.request("POST", self.s("/actions"), {"actions": [
            {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": value},
                                                          {"type": "keyUp", "value": value}]}]})

    def drag(self, start, to, steps=10):
        """The mouse's left button pressed at `start` (x, y in the viewport),
        moved to `to` in `steps` moves and let go there."""
        moves = [{"type": "pointerMove", "origin": "viewport", "duration": 20,
                  "x": round(start[0] + (to[0] - start[0]) * k / steps),
                  "y": round(start[1] + (to[1] - start[1]) * k / steps)} for k in range(1, steps + 1)]
        self.request("POST", self.s("/actions"), {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": "viewport", "x": round(start[0]), "y": round(start[1])},
                {"type": "pointerDown", "button": 0}, *moves, {"type": "pointerUp", "button": 0}]}]})
        self.request("DELETE", self.s("/actions"))

    def click(self, xpath):
        """Clicks the first element at xpath the way a user would: first
        brought wholly into view in every box that scrolls around it
        (centred, so that no footer or header laid over the edge of a pane
        covers it), then clicked once what the window draws at its centre is
        the element itself. The engine's own click scrolls only until some
        part of the element shows, which leaves it half under a pane's footer
        when the pane happens to be scrolled that way. Raises when the
        element is missing or something else lies over it, so that a
        caller's wait tries again."""
        covered_by = self.execute("""
            const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
                .singleNodeValue;
            if (!el) return 'no element yet';
            el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
            const r = el.getBoundingClientRect();
            const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return at && (at === el || el.contains(at)) ? null : (at ? at.outerHTML.slice(0, 160) : 'nothing');
        """, xpath)
        if covered_by is not None:
            raise TestFailure(f"the element is not clickable yet: {covered_by}")
        found = self.request("POST", self.s("/element"), {"using": "xpath", "value": xpath})["value"]
        self.request("POST", self.s(f"/element/{list(found.values())[0]}/click"), {})

    def set_script_timeout(self, seconds):
        self.request("POST", self.s("/timeouts"), {"script": int(seconds * 1000)})

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self.s("/screenshot"))["value"])
        with open(path, "wb") as f:
            f.write(png)
        return png

    def delete_session(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=20)
            except Exception:
                pass
            self.session = None


class Installation:
    """The program under test with its own HOME and XDG folders, started by
    WebKitWebDriver through a small wrapper that records its exit code."""

    def __init__(self, program, build_dir, name="browser", env=None):
        self.program = program
        self.dir = tempfile.mkdtemp(prefix=f"halvorstine-{name}-", dir=build_dir)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        self.exit_file = os.path.join(self.dir, "exit-code")
        self.pid_file = os.path.join(self.dir, "pid")
        self.wrapper = os.path.join(self.dir, "run-halvorstine")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"\"{program}\" \"$@\" &\n"
                    "child=$!\n"
                    f"echo $child > \"{self.pid_file}\"\n"
                    "trap 'kill -TERM $child 2>/dev/null' TERM INT\n"
                    "wait $child\n"
                    "code=$?\n"
                    f"echo $code > \"{self.exit_file}.tmp\" && mv \"{self.exit_file}.tmp\" \"{self.exit_file}\"\n"
                    "exit $code\n")
        os.chmod(self.wrapper, 0o755)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "HALVORSTINE_TEST_HOOKS": "1",
            # The interface checks for updates when it loads; tests never
            # reach out to the network (update tests set their own endpoint).
            "HALVORSTINE_UPDATE_ENDPOINT": "https://127.0.0.1:1/halvorstine/{{target}}/{{current_version}}",
        })
        if env:
            self.env.update(env)
        self.driver_proc = None
        self.driver = None

    def start(self):
        port = free_port()
        self.driver_log = open(os.path.join(self.dir, "webdriver.log"), "wb")
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                            stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.driver = WebDriver(port)
        wait_for(lambda: self.driver.request("GET", "/status", timeout=5)["value"]["ready"], "WebKitWebDriver")
        self.driver.new_session(self.wrapper, ["--automation"])
        self.driver.set_script_timeout(WAIT)
        wait_for(lambda: self.driver.execute("return document.readyState === 'complete' && !!window.halvorstine"),
                 "the page and its bridge")
        return self.driver

    def app_pid(self):
        return int(wait_for(lambda: open(self.pid_file).read().strip(), "the program's pid"))

    def wait_exit(self, timeout=WAIT):
        return int(wait_for(lambda: os.path.exists(self.exit_file) and open(self.exit_file).read().strip(),
                            "the program to exit", timeout=timeout))

    def close(self):
        if self.driver:
            self.driver.delete_session()
        if os.path.exists(self.pid_file):
            pid = int(open(self.pid_file).read().strip() or 0)
            if pid and pid_alive(pid):
                os.kill(pid, signal.SIGTERM)
                try:
                    wait_for(lambda: not pid_alive(pid), "the program to stop", timeout=15)
                except TestFailure:
                    os.kill(pid, signal.SIGKILL)
            # The wrapper writes the exit code once the program is gone; let it
            # finish before anyone removes the folder under it.
            try:
                wait_for(lambda: os.path.exists(self.exit_file), "the exit code", timeout=5)
            except TestFailure:
                pass
        if self.driver_proc:
            stop_process(self.driver_proc)
            self.driver_log.close()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")


def start_relay():
    """The local Nostr relay of tests/support; gives the process and its URL."""
    proc = subprocess.Popen(["node", os.path.join(SUPPORT, "relay.mjs")], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("PORT "):
        stop_process(proc)
        raise TestFailure(f"the relay did not start: {line!r}")
    return proc, f"ws://127.0.0.1:{line.split()[1]}"


class HeadlessInstallation:
    """The program without a window (tests/support/headless_host.cpp), in its
    own HOME, driven by JSON lines: a peer that costs no web engine."""

    def __init__(self, binary, build_dir, name="headless"):
        self.dir = tempfile.mkdtemp(prefix=f"halvorstine-{name}-", dir=build_dir)
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   HALVORSTINE_HEADLESS_FOCUSED="1")
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, encoding="utf-8")
        self.answers = {}
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "id" in msg and msg["id"] is not None:
                with self.cond:
                    self.answers[msg["id"]] = msg
                    self.cond.notify_all()

    def call(self, cmd, args=None):
        """Gives ("ok", value) or ("error", text)."""
        with self.cond:
            self.next_id += 1
            call_id = self.next_id
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: call_id in self.answers, timeout=WAIT):
                raise TestFailure(f"headless {cmd}: no answer")
            msg = self.answers.pop(call_id)
        return ("ok", msg["ok"]) if "ok" in msg else ("error", msg["err"])

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()  # the host ends at the end of its input
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            stop_process(self.proc)
        self.log.close()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_tests(tests):
    """Runs each test function in order; prints a line per test; exit code 1
    when any failed."""
    failed = 0
    for t in tests:
        start = time.monotonic()
        try:
            t()
            print(f"PASS {t.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
        except Exception as e:
            failed += 1
            print(f"FAIL {t.__name__}: {type(e).__name__}: {e}", flush=True)
            # Where it failed, in the tests' own files.
            here = os.path.dirname(os.path.abspath(__file__))
            frames = [f for f in traceback.extract_tb(e.__traceback__) if f.filename.startswith(here)]
            print("".join(traceback.format_list(frames)), end="", flush=True)
    return 1 if failed else 0
