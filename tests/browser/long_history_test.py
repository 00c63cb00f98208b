#!/usr/bin/env python3
"""A long history in the real window under Xvfb, driven through
WebKitWebDriver: an installation whose messages.json holds 10,000 records
opens at its newest rows, shows a message from a second installation (a
headless one, over the local relay) at the bottom, jumps to a search hit
near the start and flashes it, and keeps every row through a reload.

usage: long_history_test.py <halvorstine binary> <headless binary> <artifact dir>
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (HeadlessInstallation, Installation, TestFailure, check, run_tests, start_relay,  # noqa: E402
                     stop_process, wait_for)

PROGRAM, HEADLESS, ARTIFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(ARTIFACTS, exist_ok=True)
APP_ID = "org.halvorstine.desktop"
RECORDS = 10_000
NEEDLE = "needle-early"  # only in record 3

relay = relay_url = None
alice = Installation(PROGRAM, ARTIFACTS, "long-alice")
bob = None
d = None


def prepared_history():
    """Records as the interface saves them: text rows of one line and of
    several (wrapping), sent and received, system notes and file rows."""
    records = []
    for i in range(RECORDS):
        ts = f"{9 + i // 3600 % 12:02d}:{i // 60 % 60:02d}:{i % 60:02d}"
        text = f"record {i:05d}"
        if i == 3:
            text += f" holds the {NEEDLE} word"
        if i % 7 == 0:
            text += " — " + "a longer message that wraps over several lines of the stream " * 4
        if i % 50 == 25:
            records.append({"plaintext": f"received report-{i}.pdf (2.0 KiB)", "timestamp": ts, "sender_label": "bob",
                            "sig_ok": True, "direction": "incoming", "kind": "file",
                            "file_meta": {"filename": f"report-{i}.pdf", "size": 2048, "saved_path": f"/tmp/report-{i}.pdf",
                                          "sha256_hex": "ab" * 32, "sha256_ok": True}})
        elif i % 3 == 0:
            records.append({"plaintext": text, "timestamp": ts, "sender_label": "you", "sig_ok": True,
                            "direction": "outgoing", "kind": "text"})
        elif i % 11 == 0:
            records.append({"plaintext": text, "timestamp": ts, "sender_label": "·", "sig_ok": True,
                            "direction": "system", "kind": "text"})
        else:
            records.append({"plaintext": text, "timestamp": ts, "sender_label": "bob", "sig_ok": True,
                            "direction": "incoming", "kind": "text"})
    return records


HISTORY = prepared_history()


def history_file():
    return os.path.join(alice.home, ".local", "share", APP_ID, "messages.json")


def saved_records():
    try:
        with open(history_file(), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None  # not there yet, or being replaced


def invoke_ok(command, args=None):
    kind, value = d.invoke(command, args)
    check(kind == "ok", f"{command} rejected: {value}")
    return value


def bob_ok(command, args=None):
    kind, value = bob.call(command, args)
    check(kind == "ok", f"bob's {command} rejected: {value}")
    return value


# ---- the stream, seen from the page ------------------------------------------------

def shown():
    """The rows in the document: (index, text) in document order."""
    return d.execute("""return Array.from(document.querySelectorAll('[data-testid=row]'))
                          .map(r => [Number(r.dataset.index), r.textContent]);""")


def row_in_view(index):
    """Whether the row at this position of the stream lies wholly inside the stream's view."""
    return d.execute("""
        const stream = document.querySelector('[data-testid=stream]').getBoundingClientRect();
        const row = document.querySelector(`[data-testid=row][data-index="${arguments[0]}"]`);
        if (!row) return false;
        const r = row.getBoundingClientRect();
        return r.height > 0 && r.top >= stream.top - 1 && r.bottom <= stream.bottom + 1;
    """, index)


def row_count():
    """The number of rows of the stream: one past the position of its newest row."""
    return d.execute("""const rows = document.querySelectorAll('[data-testid=row]');
                        return rows.length ? Math.max(...Array.from(rows, r => Number(r.dataset.index))) + 1 : 0;""")


def at_end():
    return d.execute("""const s = document.querySelector('[data-testid=stream]');
                        return s.scrollHeight - s.clientHeight - s.scrollTop <= 1;""")


def view():
    """The rows wholly inside the stream's view, oldest first, as [index, top, bottom] in
    pixels from the view's top, and the view's height."""
    return d.execute("""
        const stream = document.querySelector('[data-testid=stream]');
        const box = stream.getBoundingClientRect();
        const rows = [];
        for (const row of stream.querySelectorAll('[data-testid=row]')) {
          const r = row.getBoundingClientRect();
          if (r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1)
            rows.push([Number(row.dataset.index), r.top - box.top, r.bottom - box.top]);
        }
        rows.sort((a, b) => a[0] - b[0]);
        return {rows, height: stream.clientHeight};
    """)


def settled():
    """Waits until the stream and its rows have kept their places for several
    frames: a scroll, and the list's corrections after it, are over."""
    d.execute_async("""
        const done = arguments[arguments.length - 1];
        const stream = document.querySelector('[data-testid=stream]');
        let last = null, still = 0;
        const look = () => {
          const now = stream.scrollTop + '|' + Array.from(stream.querySelectorAll('[data-testid=row]'),
              (r) => r.dataset.index + ':' + Math.round(r.getBoundingClientRect().top)).join();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 5) done(true); else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
    """)


def in_document(index):
    return d.execute("return !!document.querySelector(`[data-testid=row][data-index=\"${arguments[0]}\"]`)", index)


def shot(name):
    path = os.path.join(ARTIFACTS, f"long-history-{name}.png")
    png = d.screenshot(path)
    check(png[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: a PNG image")
    print(f"  screenshot: {path}", flush=True)


# ---- tests ---------------------------------------------------------------------------

def test_a_long_call_goes_in_parts_and_keeps_every_character():
    global d
    d = alice.start()
    # A saved history of about a megabyte goes to the program in parts; an
    # emoji (two UTF-16 units) stands across the end of the first part that
    # the records' long text is cut into.
    saved = d.execute_async(r"""
        const done = arguments[arguments.length - 1];
        const start = '{"plaintext":"';
        const fill = 'x'.repeat(256 * 1024 - start.length - 1);
        const records = [start + fill + '\u{1F600} and more"' + ',"timestamp":"10:00:00","sender_label":"bob","sig_ok":true}'];
        for (let i = 0; i < 2000; i++)
          records.push(JSON.stringify({plaintext: 'record ' + i + ' ü ' + '\u{1F680}'.repeat(i % 7) + 'y'.repeat(300),
                                       timestamp: '10:00:01', sender_label: 'you', sig_ok: true, direction: 'outgoing', kind: 'text'}));
        const pieces = ['{"messages":[', records.join(','), ']}'];
        window.halvorstine.invokeJson('save_history', pieces)
          .then(() => window.halvorstine.invoke('load_history'))
          .then((loaded) => done({ok: JSON.stringify(loaded.map(r => r.plaintext)) ===
                                      JSON.stringify(records.map(r => JSON.parse(r).plaintext)), n: loaded.length}),
                (e) => done({error: String(e)}));
    """)
    check(saved.get("ok") is True and saved.get("n") == 2001, f"the history came back whole: {saved}")


def test_opens_at_the_newest_of_10000_rows():
    # An identity and the local relay, on which the page starts its
    # listener, then a history written the way the program writes it.
    invoke_ok("generate_identity")
    invoke_ok("set_relays", {"urls": [relay_url]})
    invoke_ok("mark_onboarded")
    with open(os.open(history_file(), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        json.dump(HISTORY, f, ensure_ascii=False, indent=2)
    d.execute("location.reload()")
    wait_for(lambda: row_in_view(RECORDS - 1), "the newest record in view")
    rows = shown()
    indexes = [i for i, _ in rows]
    check(len(rows) < 150, f"only the rows in view are in the document: {len(rows)}")
    check(indexes == list(range(indexes[0], indexes[0] + len(indexes))), f"rows in arrival order: {indexes}")
    check(0 not in indexes, "the oldest record is not in the document")
    text = dict(rows)[RECORDS - 1]
    check(f"record {RECORDS - 1:05d}" in text, f"the newest record's row: {text!r}")
    wait_for(at_end, "the stream scrolled to its end")
    shot("start")


def test_a_message_from_another_installation_shows_at_the_bottom():
    wait_for(lambda: d.execute("return document.querySelector('[data-testid=connection-pill]').className")
             .endswith(" connected"), "the connection to the local relay")
    bob_ok("generate_identity")
    bob_ok("set_relays", {"urls": [relay_url]})
    bob_ok("add_contact", {"label": "alice", "address": invoke_ok("get_address")})
    before = row_count()
    bob_ok("send_message", {"contactLabel": "alice", "body": "a new one from bob"})
    newest = wait_for(lambda: (rows := shown()) and "a new one from bob" in rows[-1][1] and rows[-1][0],
                      "bob's message as the newest row")
    check(newest == before, f"bob's row follows every earlier row: position {newest}, {before} rows before")
    wait_for(lambda: row_in_view(newest) and at_end(), "the stream to follow the new row")


def test_keys_move_the_stream_a_page_at_a_time_and_to_either_end():
    wait_for(at_end, "the stream at its end")
    newest = row_count() - 1
    # A click in the stream gives it the keys. The row clicked soon leaves the
    # page: the keys must go on reaching the stream.
    shown_rows = view()["rows"]
    clicked = next(i for i, _, _ in reversed(shown_rows) if i < RECORDS and i % 50 != 25)  # a text row
    d.click(f"//div[@data-testid='row'][@data-index='{clicked}']/span[@class='ts']")
    for press in range(1, 21):
        before = view()
        first, top, _ = before["rows"][0]
        d.press("PageUp")
        settled()
        after = view()
        now = {i: t for i, t, _ in after["rows"]}
        # About a page: the row that was at the top is now in the lower part of
        # the view, still wholly inside it, so that no row was skipped.
        check(first in now, f"PageUp {press}: row {first}, at the top before, is still in view: {after['rows']}")
        check(now[first] - top >= after["height"] / 2,
              f"PageUp {press}: moved about a page: row {first} from {top:.0f} to {now[first]:.0f} px "
              f"in a view of {after['height']} px")
    check(not in_document(clicked), f"the clicked row {clicked} has left the page")
    d.press("Home")
    wait_for(lambda: row_in_view(0), "the oldest row in view after Home")
    shot("home")
    d.press("End")
    wait_for(lambda: row_in_view(newest) and at_end(), "the newest row in view after End")
    # The scroll bar's thumb, at the bottom now, dragged above the top.
    right, top, bottom = d.execute("""const r = document.querySelector('[data-testid=stream]').getBoundingClientRect();
                                      return [r.right, r.top, r.bottom];""")
    d.drag((right - 4, bottom - 3), (right - 4, top - 40))
    wait_for(lambda: row_in_view(0), "the oldest row in view after the scroll bar was dragged to the top")
    d.press("End")
    wait_for(lambda: row_in_view(newest) and at_end(), "the newest row in view after End again")


def test_a_search_hit_near_the_start_is_brought_into_view_and_flashed():
    d.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    field = wait_for(lambda: d.request("POST", d.s("/element"), {"using": "xpath", "value": "//input[@aria-label='Search messages']"})["value"],
                     "the search field")
    eid = list(field.values())[0]
    d.request("POST", d.s(f"/element/{eid}/value"), {"text": NEEDLE})
    hit = "//button[@data-testid='hit'][contains(., 'needle')]"
    wait_for(lambda: d.execute("const m = document.querySelector('[data-testid=hit] mark'); return m && m.textContent") == NEEDLE,
             "the hit for the whole query")
    check(d.execute("return document.querySelectorAll('[data-testid=hit]').length") == 1, "one hit")
    shot("search")
    # The page notes the first row that flashes: a poll could miss a flash
    # that comes and goes between two looks on a loaded machine.
    d.execute("""
      window.__flashed = null;
      const stream = document.querySelector('[data-testid=stream]');
      const seen = new MutationObserver(() => {
        const r = stream.querySelector('[data-testid=row].flash');
        if (r && !window.__flashed) { window.__flashed = [Number(r.dataset.index), r.textContent]; seen.disconnect(); }
      });
      seen.observe(stream, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
    """)
    wait_for(lambda: d.click(hit) or True, "a click on the hit")
    flashed = wait_for(lambda: d.execute("return window.__flashed"), "the flashed row")
    check(flashed[0] == 3 and NEEDLE in flashed[1], f"the flashed row is the hit: {flashed!r}")
    wait_for(lambda: row_in_view(3), "the hit in view")
    check(not row_in_view(RECORDS - 1), "the newest rows have left the view")
    shot("jump")


def test_a_reload_keeps_every_row():
    # Closing the search with its shortcut gives up the jump target: the
    # stream goes back to its end, where its newest row tells the count.
    for _ in range(2):
        d.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    wait_for(lambda: row_in_view(RECORDS) and at_end(), "the stream back at its end")
    count = row_count()
    # Saves follow 500 ms after the last change; the file then holds every row.
    saved = wait_for(lambda: (r := saved_records()) and len(r) == count and r, f"{count} rows in messages.json")
    check(saved[:RECORDS] == HISTORY, "the prepared records, unchanged and in their order")
    check(any(r["plaintext"] == "a new one from bob" for r in saved[RECORDS:]), "bob's message saved after them")
    check(count >= RECORDS + 1, f"{count} rows")
    d.execute("window.__before_reload = true; location.reload()")
    wait_for(lambda: d.execute("return window.__before_reload === undefined && !!window.halvorstine"),
             "the reloaded page")
    # The reloaded page holds the saved rows; it takes the running listener
    # as it is and adds no row of its own.
    wait_for(lambda: row_count() == count and row_in_view(count - 1) and at_end(), "the reloaded stream at its end")
    rows = dict(shown())
    check(any("a new one from bob" in t for i, t in rows.items() if i < count), "bob's row back among the saved ones")
    # The running listener hands the reloaded page what comes next.
    bob_ok("send_message", {"contactLabel": "alice", "body": "one more after the reload"})
    wait_for(lambda: row_count() == count + 1 and "one more after the reload" in shown()[-1][1],
             "bob's next message at the end of the reloaded stream")
    resaved = wait_for(lambda: (r := saved_records()) and len(r) > count and r, "the next save after the reload")
    check(resaved[:count] == saved, "every saved row kept through the reload")


if __name__ == "__main__":
    rc = 1
    try:
        relay, relay_url = start_relay()
        bob = HeadlessInstallation(HEADLESS, ARTIFACTS, "long-bob")
        rc = run_tests([test_a_long_call_goes_in_parts_and_keeps_every_character,
                        test_opens_at_the_newest_of_10000_rows,
                        test_a_message_from_another_installation_shows_at_the_bottom,
                        test_keys_move_the_stream_a_page_at_a_time_and_to_either_end,
                        test_a_search_hit_near_the_start_is_brought_into_view_and_flashed,
                        test_a_reload_keeps_every_row])
    except TestFailure as e:
        print(f"FAIL setup: {e}", flush=True)
    finally:
        alice.close()
        if bob:
            bob.close()
        if relay:
            stop_process(relay)
    if rc == 0:
        alice.remove()
        if bob:
            bob.remove()
    sys.exit(rc)
