#!/usr/bin/env python3
"""The real window under Xvfb, driven through WebKitWebDriver: the page's
bridge to the program (answers, rejections, events as data), the page's
policy (no script, load or eval beyond what it carries), navigation refusal,
close-to-hide, the tray's Show / Hide and Quit, and a screenshot.

usage: window_test.py <halvorstine binary> <artifact dir> <drag source binary>
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Installation, check, free_port, pid_alive, run_tests, wait_for  # noqa: E402

PROGRAM, ARTIFACTS, DRAG_SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
FACE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "node_modules", "@fontsource",
                    "orbitron", "files", "orbitron-latin-400-normal.woff2")
os.makedirs(ARTIFACTS, exist_ok=True)
inst = Installation(PROGRAM, ARTIFACTS, "window")  # its release endpoint is a closed port
d = None


def state():
    kind, value = d.invoke("test_window_state")
    check(kind == "ok", f"test_window_state rejected: {value}")
    return value


def test_window_opens_with_the_page():
    global d
    d = inst.start()
    check(d.execute("return location.href") == "app://localhost/index.html", "the page is the embedded one")
    check(d.execute("return document.title") == "Halvorstine", "page title")
    # A fresh home starts with the wizard: drawn into the page when it was
    # built, put in place before the engine's first frame, and taken over by
    # the interface as it stood (a screen drawn again loses the mark).
    wait_for(lambda: d.execute("return !!document.querySelector('#root .wizard')"), "the wizard")
    drawn = d.execute("return document.getElementById('root').getAttribute('data-drawn')")
    check(drawn == "first-screen-wizard-en", f"the drawn first screen taken over: {drawn!r}")
    s = state()
    check(s["visible"] and s["focused"], f"the window is shown and focused at start: {s}")
    # The window's title and size are the configured ones.
    size = d.request("GET", d.s("/window/rect"))["value"]
    check(size["width"] >= 900 and size["height"] >= 600, f"window size {size}")
    check(d.request("GET", d.s("/title"))["value"] == "Halvorstine", "document title through WebDriver")


def test_page_and_fonts_come_from_the_program():
    # Nothing the page shows may be fetched from another host: that would
    # reveal the user's address around the stealth proxy, and an unreachable
    # host delays the first paint.
    outside = d.execute("""
      const urls = [...document.querySelectorAll('[src],[href]')].map(e => e.getAttribute('src') || e.getAttribute('href'));
      for (const sheet of document.styleSheets) {
        let rules;
        try { rules = sheet.cssRules; } catch (e) { urls.push(sheet.href); continue; }  // another origin's sheet
        for (const rule of rules) {
          if (rule instanceof CSSFontFaceRule) urls.push(...(rule.style.getPropertyValue('src').match(/url\\([^)]*\\)/g) || []));
          if (rule instanceof CSSImportRule) urls.push(rule.href);
        }
      }
      return urls.filter(u => !/^(app:|data:|\\/|url\\(["']?data:)/.test(u));""")
    check(outside == [], f"resources from outside the program: {outside}")
    loaded = d.execute_async("""
      const done = arguments[arguments.length - 1];
      document.fonts.ready.then(() => Promise.all([document.fonts.load('700 16px Orbitron'),
                                                   document.fonts.load('400 13px "JetBrains Mono"')]))
        .then(() => done([...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/"/g, ''))));""")
    check("Orbitron" in loaded and "JetBrains Mono" in loaded, f"embedded font families loaded: {loaded}")


class LoopbackServer:
    """A web server on 127.0.0.1 with a working script, image, font and text,
    each readable from any origin; it records every request it gets."""

    @staticmethod
    def png():
        """A 1x1 RGB picture."""
        def chunk(kind, data):
            return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
        header = (1).to_bytes(4, "big") * 2 + bytes([8, 2, 0, 0, 0])
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00"))
                + chunk(b"IEND", b""))

    def __init__(self):
        self.requests = []
        with open(FACE, "rb") as f:
            face = f.read()
        bodies = {"/remote.js": ("text/javascript", b"window.__remote = 1;"), "/pixel.png": ("image/png", self.png()),
                  "/face.woff2": ("font/woff2", face), "/data": ("text/plain", b"data")}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                kind, body = bodies.get(self.path, ("text/plain", b""))
                self.send_response(200 if self.path in bodies else 404)
                self.send_header("Content-Type", kind)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# What a page may try beyond what it carries: each gives "ran" or "loaded"
# when allowed, "refused" when the page's policy holds it back.
TRIES = """
    const base = arguments[0], done = arguments[arguments.length - 1];
    const settled = (el) => new Promise((resolve) => {
        el.onload = () => resolve("loaded");
        el.onerror = () => resolve("refused");
    });
    const attempt = (run) => { try { run(); return "ran"; } catch (e) { return e.name === "EvalError" ? "refused" : String(e); } };
    (async () => {
        const out = {};
        const inline = document.createElement("script");
        inline.textContent = "window.__inline = 1;";
        document.body.appendChild(inline);
        out.inline_script = window.__inline === 1 ? "ran" : "refused";
        out.eval = attempt(() => eval("window.__evaluated = 1"));
        out.function_constructor = attempt(() => new Function("return 1")());
        const script = document.createElement("script");
        const scriptDone = settled(script);
        script.src = base + "/remote.js";
        document.body.appendChild(script);
        out.loopback_script = await scriptDone;
        if (window.__remote === 1) out.loopback_script = "ran";
        const image = new Image();
        const imageDone = settled(image);
        image.src = base + "/pixel.png";
        out.loopback_image = await imageDone;
        out.loopback_fetch = await fetch(base + "/data").then(() => "loaded", () => "refused");
        out.loopback_font = await new FontFace("Elsewhere", "url(" + base + "/face.woff2)").load()
            .then(() => "loaded", () => "refused");
        for (const element of [inline, script, image]) element.remove();
        return out;
    })().then(done, (e) => done(String(e)));
"""


def tries_refused(what):
    """Runs the tries in the page and checks each was refused without a request."""
    server = LoopbackServer()
    try:
        got = d.execute_async(TRIES, server.base)
        check(isinstance(got, dict), f"{what}: the tries failed: {got!r}")
        allowed = {k: v for k, v in got.items() if v != "refused"}
        check(allowed == {}, f"{what}: the page's policy let these through: {allowed}")
        check(server.requests == [], f"{what}: the loopback server was asked for {server.requests}")
    finally:
        server.close()


def test_page_policy_refuses_what_the_page_does_not_carry():
    # The interface runs under the policy: the drawn first screen was taken
    # over, the bridge answers, the embedded faces are in.
    wait_for(lambda: d.execute("return !!document.querySelector('#root .wizard')"), "the wizard")
    kind, value = d.invoke("get_app_version")
    check((kind, value) == ("ok", "0.1.0"), f"the bridge under the policy: {kind} {value!r}")
    tries_refused("the first page")


def test_view_shows_the_page_background_before_the_page_paints():
    def rgb(text):
        return [int(float(n)) for n in text[text.index("(") + 1:text.index(")")].split(",")][:3]
    page = d.execute("const body = getComputedStyle(document.body).backgroundColor;"
                     "return body === 'rgba(0, 0, 0, 0)' ? getComputedStyle(document.documentElement).backgroundColor : body")
    view = state()["background"]
    check(rgb(view) == rgb(page), f"the view's background {view} is not the page's {page}")


def test_command_answer_reaches_the_page():
    kind, value = d.invoke("window_is_focused")
    check((kind, value) == ("ok", True), f"window_is_focused answered {kind} {value!r}")
    # A command of the program's dispatcher, answered on the main thread.
    kind, value = d.invoke("get_app_version")
    check((kind, value) == ("ok", "0.1.0"), f"get_app_version answered {kind} {value!r}")
    # An asynchronous one, answered from the runtime.
    kind, value = d.invoke("check_for_updates")
    check(kind == "error" and value.startswith("update check failed: connect 127.0.0.1:1: "),
          f"check_for_updates: {kind} {value!r}")
    # The page itself called a command when it loaded and shows the answer
    # (or, for a command this build lacks, the rejection text).
    if d.execute("return !!document.getElementById('version')"):
        shown = wait_for(lambda: (t := d.execute("return document.getElementById('version').textContent")) != "…" and t,
                         "the page to show the answer")
        expected = value if kind == "ok" else "error: " + value
        check(shown == expected, f"the page shows {shown!r}, expected {expected!r}")


def test_rejection_is_the_plain_error_text():
    kind, value = d.invoke("no_such_command", {"x": 1})
    check((kind, value) == ("error", "Command no_such_command not found"), f"got {kind} {value!r}")
    # The dispatcher's own rejections, from the main thread and from the runtime.
    kind, value = d.invoke("add_contact", {"address": "velmora:00"})
    check((kind, value) == ("error", "invalid args `label` for command `add_contact`: "
                                     "command add_contact missing required key label"), f"got {kind} {value!r}")
    kind, value = d.invoke("start_listener", {"relayUrl": 5})
    check(kind == "error" and value.startswith("invalid args `relayUrl` for command `start_listener`: "),
          f"got {kind} {value!r}")
    # Case matters: a known name in other case is no command.
    kind, value = d.invoke("WINDOW_IS_FOCUSED")
    check((kind, value) == ("error", "Command WINDOW_IS_FOCUSED not found"), f"got {kind} {value!r}")
    # The page's own button path shows the same text.
    if d.execute("return !!document.getElementById('probe')"):
        d.execute("document.getElementById('probe').click()")
        shown = wait_for(lambda: d.execute("return document.getElementById('probe-result').textContent"),
                         "the rejection on the page")
        check(shown == "Command no_such_command not found", f"page shows {shown!r}")


def test_event_from_another_thread_arrives_as_data():
    tricky = {
        "text": "'); window.__injected = 1; ('\" </script><script>window.__injected=2</script>",
        "nested": {"list": [1, 2.5, None, True, "\u00fc\u2026\U0001F600"], "empty": {}},
        "newline": "a\nb\u2028c",
    }
    got = d.execute_async("""
        const done = arguments[arguments.length - 1];
        const stop = window.halvorstine.listen("status", (payload) => { stop(); done(payload); });
        window.halvorstine.invoke("test_emit", {event: "status", payload: arguments[0]})
            .catch((e) => done({failed: e.message}));
    """, tricky)
    check(got == tricky, f"payload arrived as {got!r}")
    check(d.execute("return window.__injected === undefined"), "the payload was run as script")
    # A payload that is not an object, and none at all.
    for payload in ["plain text", 42, None, [1, "two"]]:
        got = d.execute_async("""
            const done = arguments[arguments.length - 1];
            const stop = window.halvorstine.listen("error", (p) => { stop(); done({p}); });
            window.halvorstine.invoke("test_emit", {event: "error", payload: arguments[0]});
        """, payload)
        check(got == {"p": payload}, f"{payload!r} arrived as {got!r}")
    # An unlistened callback receives nothing more.
    got = d.execute_async("""
        const done = arguments[arguments.length - 1];
        let stale = 0;
        const stop = window.halvorstine.listen("typing", () => { stale++; });
        stop();
        window.halvorstine.listen("typing", (p) => done({stale, p}));
        window.halvorstine.invoke("test_emit", {event: "typing", payload: {"from_label": "x", "ttl_secs": 5}});
    """)
    check(got == {"stale": 0, "p": {"from_label": "x", "ttl_secs": 5}}, f"got {got!r}")
    if d.execute("return !!document.getElementById('event')"):
        shown = d.execute("return document.getElementById('event').textContent")
        check(shown.startswith("error ") or shown.startswith("status "), f"page shows last event {shown!r}")


def test_navigation_away_is_refused():
    before = state()["refused_navigations"]
    d.execute("window.__marker = 'still here'; location.href = 'https://example.invalid/elsewhere';")
    wait_for(lambda: state()["refused_navigations"] > before, "the navigation to be refused")
    check(d.execute("return location.href") == "app://localhost/index.html", "location unchanged")
    check(d.execute("return window.__marker") == "still here", "the page was replaced")
    check(d.execute("return window.open('https://example.invalid/') === null"), "a new window was opened")


def test_screenshot_of_the_window():
    # The interface renders into #root once its first commands have answered.
    wait_for(lambda: d.execute("const r = document.getElementById('root'); return !!r && r.innerText.trim().length > 0"),
             "the interface to render")
    # ... and its entrance animations have run (the endless background drift
    # aside), so the picture shows the settled window.
    d.execute_async("""
        const done = arguments[arguments.length - 1];
        const finite = document.getAnimations().filter((a) => a.effect.getComputedTiming().endTime !== Infinity);
        Promise.all([document.fonts.ready, ...finite.map((a) => a.finished.catch(() => null))]).then(() =>
            requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
    """)
    path = os.path.join(ARTIFACTS, "window.png")
    png = d.screenshot(path)
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "a PNG image")
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    check(width >= 900 and height >= 600, f"screenshot is {width}x{height}")
    print(f"  screenshot: {path}")


def test_dropped_files_reach_the_page_as_events():
    files = [os.path.join(inst.dir, "report draft.txt"), os.path.join(inst.dir, "\u00fcbung.pdf")]
    for f in files:
        with open(f, "w") as out:
            out.write("dropped")
    d.execute("""
        window.__drops = [];
        for (const name of ["file-drop-hover", "file-drop", "file-drop-cancelled"])
            window.halvorstine.listen(name, (p) => window.__drops.push([name, p]));
    """)
    # The drag source sits right of the window (at 0,0, 1100 wide) and drops
    # in its middle.
    drag = subprocess.run([DRAG_SOURCE, "1150", "100", "550", "360"] + files, env=inst.env, timeout=120)
    check(drag.returncode == 0, "the drag did not end")
    drops = wait_for(lambda: (x := d.execute("return window.__drops")) and any(e[0] == "file-drop" for e in x) and x,
                     "the drop event")
    dropped = [p for name, p in drops if name == "file-drop"]
    check(dropped == [{"paths": files}], f"file-drop events: {dropped}")
    check(any(name == "file-drop-hover" and p == {"paths": files} for name, p in drops), f"hover event: {drops}")
    check(d.execute("return location.href") == "app://localhost/index.html", "WebKit navigated to the file")


def test_window_keeps_answering_through_garbage_collection():
    # Large commands in quick succession fill the program's script heap, so
    # that its collector runs (and suspends the window's thread) several times.
    pad = "x" * 20000
    for _ in range(12):
        answers = d.execute_async("""
            const done = arguments[arguments.length - 1];
            Promise.all(Array.from({length: 250}, () => window.halvorstine.invoke("get_app_version", {pad: arguments[0]})))
                .then((all) => done(all.filter((v) => v === "0.1.0").length), (e) => done(String(e)));
        """, pad)
        check(answers == 250, f"every command answered: {answers!r}")
    s = state()
    check(s["visible"], f"the window stays shown: {s}")


def test_history_saves_keep_their_order():
    # The page saves after every change and does not wait for the answer
    # before the next save. A long list first, then short ones: each save
    # answers in its turn, and the file holds the last list.
    answers = d.execute_async("""
        const done = arguments[arguments.length - 1];
        const rows = (n, tag) => Array.from({length: n}, (_, i) =>
            ({plaintext: tag + " " + i, timestamp: "12:00:00", sender_label: "bob", sig_ok: true}));
        const lists = [rows(20000, "long")];
        for (let k = 1; k <= 10; k++) lists.push(rows(k, "short " + k));
        const order = [];
        Promise.all(lists.map((list, k) => window.halvorstine.invoke("save_history", {messages: list})
                .then((v) => order.push([k, v]))))
            .then(() => window.halvorstine.invoke("load_history"))
            .then((loaded) => done({order, loaded: loaded.map((r) => r.plaintext)}), (e) => done(String(e)));
    """)
    check(isinstance(answers, dict), f"the saves failed: {answers!r}")
    check(answers["order"] == [[k, None] for k in range(11)], f"answers out of order: {answers['order']!r}")
    last = [f"short 10 {i}" for i in range(10)]
    check(answers["loaded"] == last, f"load_history after the saves: {answers['loaded']!r}")
    stored = os.path.join(inst.home, ".local/share/org.halvorstine.desktop/messages.json")
    with open(stored, encoding="utf-8") as f:
        check([r["plaintext"] for r in json.load(f)] == last, "messages.json holds the last list")


def test_large_answer_is_fetched_once_by_reference():
    # A long history: its load answers with a reference that the page's
    # bridge fetches from the app's own scheme, once.
    got = d.execute_async(r"""
        const done = arguments[arguments.length - 1];
        const rows = Array.from({length: 20000}, (_, i) =>
            ({plaintext: 'long ' + i + ' \u00fc\u{1F600} "q" \\ \n', timestamp: "12:00:00", sender_label: "bob", sig_ok: true}));
        window.halvorstine.invoke("save_history", {messages: rows})
            .then(() => window.halvorstine.invoke("load_history"))
            .then((loaded) => done({count: loaded.length, first: loaded[0], last: loaded[loaded.length - 1].plaintext}),
                  (e) => done(String(e)));
    """)
    check(isinstance(got, dict), f"save and load failed: {got!r}")
    check(got["count"] == 20000 and got["last"] == 'long 19999 \u00fc\U0001F600 "q" \\ \n',
          f"the loaded list: {got['count']} rows, last {got['last']!r}")
    check(got["first"] == {"plaintext": 'long 0 \u00fc\U0001F600 "q" \\ \n', "timestamp": "12:00:00", "sender_label": "bob",
                           "sig_ok": True, "direction": "incoming"}, f"the first row: {got['first']!r}")
    # Underneath: the reply names the answer's parts (a long list goes in
    # parts of about a megabyte, the last one of a quarter), each of which can be
    # fetched only once, and no other name fetches anything.
    fetched = d.execute_async("""
        const done = arguments[arguments.length - 1];
        const get = (ref) => fetch("app://localhost/__answer/" + ref).then((r) => r.ok ? r.text() : "status " + r.status,
                                                                         () => "refused");
        window.webkit.messageHandlers.halvorstine.postMessage(JSON.stringify({cmd: "load_history", args: {}}))
            .then(async (answer) => {
                const refs = JSON.parse(answer).parts;
                const texts = [];
                for (const ref of refs) texts.push(await get(ref));
                const again = [];
                for (const ref of refs) again.push(await get(ref));
                const lists = texts.map((t) => JSON.parse(t));
                done({refs, lengths: texts.map((t) => t.length), again, guessed: await get("0".repeat(32)),
                      plaintexts: [].concat(...lists).map((r) => r.plaintext)});
            }, (e) => done(String(e)));
    """)
    check(isinstance(fetched, dict) and len(fetched["refs"]) > 1 and all(len(r) == 32 for r in fetched["refs"]),
          f"the reply names the answer's parts: {fetched if not isinstance(fetched, dict) else fetched['refs']!r}")
    check(len(set(fetched["refs"])) == len(fetched["refs"]), "each part has its own name")
    check(fetched["lengths"][-1] < 512 * 1024 and all(n > 512 * 1024 for n in fetched["lengths"][1:-1]),
          f"the parts' lengths: {fetched['lengths']!r}")
    check(fetched["plaintexts"] == [f'long {i} \u00fc\U0001F600 "q" \\ \n' for i in range(20000)],
          "the parts hold every record, in order")
    check(all(a == "refused" for a in fetched["again"]) and fetched["guessed"] == "refused",
          f"fetched again or guessed: {fetched['again']!r} {fetched['guessed']!r}")
    # The page's way: the parts in any order, the newest first, each once.
    listed = d.execute_async("""
        const done = arguments[arguments.length - 1];
        window.halvorstine.invokeList("load_history", {}).then(async (parts) => {
            const lists = [];
            for (let i = parts.count - 1; i >= 0; i--) lists[i] = await parts.part(i);
            const again = await parts.part(0).then(() => "fetched again", (e) => String(e));
            done({count: parts.count, again, plaintexts: [].concat(...lists).map((r) => r.plaintext)});
        }, (e) => done(String(e)));
    """)
    check(isinstance(listed, dict) and listed["count"] == len(fetched["refs"]), f"invokeList: {listed!r}"[:300])
    check(listed["plaintexts"] == fetched["plaintexts"], "invokeList's parts hold every record, in order")
    check(listed["again"] == "Error: invoke: no such part of the answer", f"a part fetched twice: {listed['again']!r}")


def test_long_call_goes_in_parts_to_the_app_scheme():
    # A long call written as JSON text goes in parts, each posted to the app's
    # own scheme; the whole is read as strictly as any other call. A part can
    # be cut where a character takes two UTF-16 units: whichever parity the
    # text before it has, the character arrives whole.
    got = d.execute_async(r"""
        const done = arguments[arguments.length - 1];
        const run = async () => {
            const out = [];
            for (const lead of ["a", "ab"]) {
                const text = lead + "\u{1F600}".repeat(200000) + "\u00fc";
                const args = JSON.stringify({messages: [{plaintext: text, timestamp: "12:00:00", sender_label: "bob", sig_ok: true}]});
                const at = args.indexOf('"plaintext"');  // the page hands over whole characters
                await window.halvorstine.invokeJson("save_history", [args.slice(0, at), args.slice(at)]);
                const loaded = await window.halvorstine.invoke("load_history");
                out.push(loaded.length === 1 && loaded[0].plaintext === text);
            }
            return out;
        };
        run().then(done, (e) => done(String(e)));
    """)
    check(got == [True, True], f"long calls arrive whole: {got!r}")
    # Underneath: the route takes posted calls only, answers each as the
    # script message would, and refuses a part it cannot read.
    answers = d.execute_async("""
        const done = arguments[arguments.length - 1];
        const call = (init) => fetch("app://localhost/__call", init).then((r) => r.ok ? r.text() : "status " + r.status,
                                                                         () => "refused");
        (async () => ({
            get: await call({}),
            whole: await call({method: "POST", body: JSON.stringify({cmd: "get_app_version", args: {}})}),
            part: await call({method: "POST", body: "\\x1e7 x\\n{}"}),
            unknown: await call({method: "POST", body: JSON.stringify({cmd: "no_such_command", args: {}})}),
        }))().then(done, (e) => done(String(e)));
    """)
    check(isinstance(answers, dict), f"the posted calls failed: {answers!r}")
    check(answers["get"] == "refused", f"a call that is not posted: {answers['get']!r}")
    check(json.loads(answers["whole"]) == {"ok": "0.1.0"}, f"a posted call: {answers['whole']!r}")
    check("error" in json.loads(answers["part"]), f"a malformed part: {answers['part']!r}")
    check("error" in json.loads(answers["unknown"]), f"an unknown command: {answers['unknown']!r}")


def test_long_call_takes_utf8_pieces_and_keeps_pairs_whole():
    # The page may hand over pieces of the call as UTF-8 bytes beside texts.
    # Bytes longer than a part are cut wherever the part ends, inside a
    # character too, and arrive whole; a pair whose halves end one text and
    # start the next, within one part, arrives as the one character. A short
    # call with bytes goes whole.
    got = d.execute_async(r"""
        const done = arguments[arguments.length - 1];
        const utf8 = (t) => new TextEncoder().encode(t);
        const record = (plaintext) => JSON.stringify({plaintext, timestamp: "12:00:00", sender_label: "bob", sig_ok: true});
        const run = async () => {
            const long = "\u00fca" + "\u{1F600}".repeat(100000) + "x";
            const small = record("a\u{1F680}b");
            const half = small.indexOf("\u{1F680}") + 1;
            // A first half alone, then a pair, written as they are (a writer would escape the lone half).
            const lone = record("x#y").replace("#", "\ud83d\ud83d\ude80");
            const at = lone.indexOf("\ud83d") + 1;
            await window.halvorstine.invokeJson("save_history", [
                '{"messages":[', utf8(record(long)), ",", small.slice(0, half), small.slice(half),
                ",", lone.slice(0, at), lone.slice(at, at + 1), lone.slice(at + 1), "]}"]);
            const first = await window.halvorstine.invoke("load_history");
            await window.halvorstine.invokeJson("save_history", ['{"messages":[', utf8(small), "]}"]);
            const second = await window.halvorstine.invoke("load_history");
            return [first.length === 3 && first[0].plaintext === long && first[1].plaintext === "a\u{1F680}b" &&
                        first[2].plaintext === "x\ufffd\u{1F680}y",
                    second.length === 1 && second[0].plaintext === "a\u{1F680}b"];
        };
        run().then(done, (e) => done(String(e)));
    """)
    check(got == [True, True], f"calls with UTF-8 pieces arrive whole: {got!r}")


def test_interface_comes_whole_with_the_page():
    # The interface's script and style sheet are written into the page: the
    # start waits for no further trip through the app's scheme.
    separate = d.execute("return [...document.querySelectorAll('script[src], link[rel=stylesheet], link[rel=modulepreload]')]"
                         ".map(e => e.getAttribute('src') || e.getAttribute('href'))")
    check(separate == [], f"the page loads separate files: {separate}")
    check(d.execute("return document.getElementById('root').childElementCount") > 0, "the interface is drawn")
    # The first page was handed to the view whole; a reload asks the scheme
    # for it, and the page keeps its address and its bridge either way. The
    # page knows it was loaded again (a reloaded page shows no identity gate
    # while it asks for the address).
    load_type = "const [load] = performance.getEntriesByType('navigation'); return load ? load.type : null"
    first = d.execute(load_type)
    check(first != "reload", f"the first page counts as reloaded: {first!r}")
    d.request("POST", d.s("/refresh"), {})
    wait_for(lambda: d.execute("return document.readyState === 'complete' && !!window.halvorstine"
                               " && document.getElementById('root').childElementCount > 0"), "the reloaded page")
    check(d.execute("return location.href") == "app://localhost/index.html", "the reloaded page's address")
    again = d.execute(load_type)
    check(again == "reload", f"the reloaded page's navigation type: {again!r}")
    kind, value = d.invoke("get_app_version")
    check((kind, value) == ("ok", "0.1.0"), f"after a reload get_app_version answered {kind} {value!r}")
    # The page from the scheme carries the same policy.
    tries_refused("the reloaded page")


def test_file_dialog_takes_the_title_the_page_asks_for():
    d.execute("window.__picked = window.halvorstine.invoke('dialog_open_file', {title: 'Send file to b\u00f6b'})"
              "  .then((v) => ({ok: v}), (e) => ({error: e.message}))")
    titles = wait_for(lambda: state()["dialogs"], "the file dialog")
    check(titles == ["Send file to b\u00f6b"], f"the dialog's title: {titles}")
    kind, value = d.invoke("test_close_dialogs")
    check(kind == "ok", f"test_close_dialogs: {value}")
    picked = d.execute_async("const done = arguments[arguments.length - 1]; window.__picked.then(done)")
    check(picked == {"ok": None}, f"a closed dialog chooses nothing: {picked!r}")
    wait_for(lambda: state()["dialogs"] == [], "the dialog to go")


def test_close_hides_and_tray_items_act():
    pid = inst.app_pid()
    kind, _ = d.invoke("test_close_window")
    check(kind == "ok", "close request")
    wait_for(lambda: not state()["visible"], "the window to hide")
    check(pid_alive(pid), "the process ended on close")
    # The page keeps running while hidden: events still arrive.
    got = d.execute_async("""
        const done = arguments[arguments.length - 1];
        window.halvorstine.listen("connection", (p) => done(p));
        window.halvorstine.invoke("test_emit", {event: "connection", payload: {"status": "connected"}});
    """)
    check(got == {"status": "connected"}, f"event while hidden: {got!r}")
    os.kill(pid, signal.SIGHUP)  # the tray's "Show / Hide"
    wait_for(lambda: (s := state())["visible"] and s["focused"], "Show / Hide to show and focus the window")
    os.kill(pid, signal.SIGHUP)
    wait_for(lambda: not state()["visible"], "Show / Hide to hide the window again")
    os.kill(pid, signal.SIGUSR2)  # the tray's "Quit", while hidden
    code = inst.wait_exit()
    check(code == 0, f"Quit ended the program with code {code}")


if __name__ == "__main__":
    try:
        rc = run_tests([
            test_window_opens_with_the_page,
            test_page_and_fonts_come_from_the_program,
            test_page_policy_refuses_what_the_page_does_not_carry,
            test_view_shows_the_page_background_before_the_page_paints,
            test_command_answer_reaches_the_page,
            test_rejection_is_the_plain_error_text,
            test_event_from_another_thread_arrives_as_data,
            test_navigation_away_is_refused,
            test_screenshot_of_the_window,
            test_dropped_files_reach_the_page_as_events,
            test_window_keeps_answering_through_garbage_collection,
            test_history_saves_keep_their_order,
            test_large_answer_is_fetched_once_by_reference,
            test_long_call_goes_in_parts_to_the_app_scheme,
            test_long_call_takes_utf8_pieces_and_keeps_pairs_whole,
            test_interface_comes_whole_with_the_page,
            test_file_dialog_takes_the_title_the_page_asks_for,
            test_close_hides_and_tray_items_act,
        ])
    finally:
        inst.close()
    if rc == 0:
        inst.remove()
    sys.exit(rc)
