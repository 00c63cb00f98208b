#!/usr/bin/env python3
"""The web interface in the real window under Xvfb, driven through
WebKitWebDriver against the real relay of tests/support: a first start through
the whole onboarding into the main window, two installations exchanging
messages with their delivery marks, markup and files from a peer, a search
that jumps to its hit, the channels pane starting a group and sending one
group message for a double Enter, and the switch to German. The page's
listener runs on the user's relay list and on no other relay; the 📎 glyph is
drawn in colour. Screenshots of the main screens go to the artifact folder.

usage: ui_test.py <halvorstine binary> <artifact dir> onboarding|messaging
  onboarding: one installation through the wizard, then the switch to German
  messaging:  two installations on the local relay, messages, marks, search and a group message;
              a second local relay that was replaced in the list sees no connection
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (WAIT, Installation, TestFailure, check, png_pixels, run_tests, stop_process,  # noqa: E402
                     wait_for)

PROGRAM, ARTIFACTS, SUITE = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(ARTIFACTS, exist_ok=True)
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
DEFAULT_RELAYS = ["wss://relay.damus.io", "wss://nos.lol", "wss://relay.nostr.band"]

relay = None
# The onboarding suite saves a relay that it never reaches; the messaging suite
# replaces it with the running local relay.
relay_url = "ws://127.0.0.1:9"
relay_connections = None
# The messaging suite's second relay: stored first, then replaced in the wizard.
decoy = decoy_url = decoy_connections = None
relay_dir = tempfile.mkdtemp(prefix="halvorstine-ui-relays-", dir=ARTIFACTS)
alice = Installation(PROGRAM, ARTIFACTS, "ui-alice")
bob = Installation(PROGRAM, ARTIFACTS, "ui-bob")
da = db = None


# ---- WebDriver helpers ---------------------------------------------------------

def xq(text):
    """An XPath string literal for any text."""
    if "'" not in text:
        return f"'{text}'"
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


def find(d, xpath, what=None):
    def look():
        r = d.request("POST", d.s("/element"), {"using": "xpath", "value": xpath})
        return list(r["value"].values())[0]
    return wait_for(look, what or xpath)


def present(d, xpath):
    r = d.request("POST", d.s("/elements"), {"using": "xpath", "value": xpath})
    return len(r["value"]) > 0


def click(d, xpath, what=None):
    def attempt():
        try:
            d.click(xpath)
        except Exception as e:  # the engine's reason alone does not say where the element was
            raise TestFailure(f"{e}; the element: {where_is(d, xpath)}") from e
        return True
    try:
        wait_for(attempt, what or f"a click on {xpath}")
    except TestFailure:
        path = os.path.join(ARTIFACTS, "ui-failed-click.png")
        d.screenshot(path)
        print(f"  screenshot: {path}", flush=True)
        raise


def where_is(d, xpath):
    """Where the first element at xpath lies, what is drawn at its centre and
    how the boxes around it are scrolled: what a failed click needs to be
    understood."""
    return d.execute("""
        const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
            .singleNodeValue;
        if (!el) return 'gone';
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const scrolled = [];
        for (let p = el.parentElement; p; p = p.parentElement) {
          const overflow = getComputedStyle(p).overflowY;
          if (overflow !== 'visible') scrolled.push(`${p.className}: ${overflow} ${p.scrollTop}/${p.scrollHeight - p.clientHeight}`);
        }
        return JSON.stringify({box: [r.left, r.top, r.width, r.height], viewport: [innerWidth, innerHeight],
                               disabled: el.disabled, atCentre: at && at.outerHTML.slice(0, 160), scrolled});
    """, xpath)


def button(label):
    return f"//button[normalize-space()={xq(label)}]"


def enabled_button(label):
    return f"//button[normalize-space()={xq(label)} and not(@disabled)]"


def type_into(d, xpath, text):
    eid = find(d, xpath)
    d.request("POST", d.s(f"/element/{eid}/clear"), {})
    d.request("POST", d.s(f"/element/{eid}/value"), {"text": text})


def text_shown(d, text):
    return present(d, f"//*[contains(normalize-space(.), {xq(text)}) and not(*[contains(normalize-space(.), {xq(text)})])]")


def wait_text(d, text, timeout=WAIT):
    wait_for(lambda: text_shown(d, text), f"the text {text!r}", timeout=timeout)


def rows(d):
    return d.execute("return Array.from(document.querySelectorAll('[data-testid=row]')).map(r => r.textContent)")


def invoke_ok(d, command, args=None):
    kind, value = d.invoke(command, args)
    check(kind == "ok", f"{command} rejected: {value}")
    return value


def shot(d, name):
    # Let the finite animations (fades, slides, flashes) run out and two frames
    # pass, so that the picture shows the settled screen.
    d.execute_async("""
        const done = arguments[arguments.length - 1];
        const finite = document.getAnimations().filter((a) => a.effect.getComputedTiming().endTime !== Infinity);
        Promise.all([document.fonts.ready, ...finite.map((a) => a.finished.catch(() => null))]).then(() =>
            requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
    """)
    path = os.path.join(ARTIFACTS, f"ui-{name}.png")
    png = d.screenshot(path)
    check(png[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: a PNG image")
    print(f"  screenshot: {path}", flush=True)


# ---- flows ---------------------------------------------------------------------

def onboard(d):
    """The whole wizard, with the local relay as the only relay."""
    pictures = SUITE == "onboarding"  # the wizard's screenshots are taken once
    wait_text(d, "first launch · setup wizard")
    if decoy_url:
        # A list from before, which the wizard replaces.
        invoke_ok(d, "set_relays", {"urls": [decoy_url]})
    check(present(d, "//*[@aria-label='step 1 (current)']"), "step 1 is the current one")
    if pictures:
        shot(d, "wizard-step1")
    click(d, enabled_button("next"))
    click(d, button("generate new"))
    click(d, enabled_button("generate identity"))
    wait_text(d, "identity ready · click Next to continue")
    if pictures:
        shot(d, "wizard-identity")
    click(d, enabled_button("next"))
    for url in DEFAULT_RELAYS:
        click(d, f"//label[span={xq(url)}]/input")
    type_into(d, "//input[@placeholder='wss://relay.example.com']", relay_url)
    click(d, enabled_button("save relays"))
    wait_for(lambda: present(d, button("saved · click Next")), "the relays to be saved")
    check(invoke_ok(d, "list_relays") == [relay_url], "the stored relay list is the local relay alone")
    if pictures:
        shot(d, "wizard-relays")
    click(d, enabled_button("next"))
    address = invoke_ok(d, "get_address")
    wait_for(lambda: present(d, "//*[@data-testid='qr-svg']"), "the QR code")
    wait_text(d, address)
    check(d.execute("return document.querySelectorAll('[data-testid=qr-svg] path').length") == 1,
          "the QR code is drawn as one path")
    if pictures:
        shot(d, "wizard-address")
    click(d, enabled_button("next"))
    find(d, enabled_button("start using Halvorstine"))
    if pictures:
        shot(d, "wizard-finish")
    click(d, enabled_button("start using Halvorstine"))
    # The page reloads into the main window, with no identity gate put in
    # place for its first frame.
    wait_for(lambda: present(d, "//*[contains(@class,'main-window')]"), "the main window after the reload")
    drawn = d.execute("return document.getElementById('root').getAttribute('data-drawn')")
    check(drawn is None, f"the reloaded page drew {drawn!r} first")
    check(invoke_ok(d, "is_onboarded") is True, "onboarded after the wizard")
    wait_for(lambda: any("listening on" in r or "listener failed" in r for r in rows(d)), "the listener start row")
    return address


def wait_connected(d):
    """The listener that the page started on the stored relay list is connected."""
    wait_for(lambda: d.execute("return document.querySelector('[data-testid=connection-pill]').className")
             .endswith(" connected"), "the connection to the local relay")


def connections(log):
    """How many TCP connections a relay of this suite has accepted."""
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return sum(1 for line in f if line.startswith("CONNECT "))


def colour_pixels(d, xpath, name):
    """How many pixels of an element carry red light. The theme draws text
    and borders in greens and cyans on near-black, so a glyph that falls back
    to an empty box (drawn in the text's colour) has none: these pixels come
    from a colour emoji. The window's picture goes to the artifact folder."""
    find(d, xpath)
    box = d.execute("""
        const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        const r = el.getBoundingClientRect(), k = window.devicePixelRatio || 1;
        return [r.left * k, r.top * k, r.right * k, r.bottom * k].map(Math.round);""", xpath)
    shot(d, name)
    with open(os.path.join(ARTIFACTS, f"ui-{name}.png"), "rb") as f:
        rows = png_pixels(f.read())
    left, top, right, bottom = box
    return sum(1 for row in rows[top:bottom] for (r, g, b) in row[left:right] if r >= 48)


def add_contact(d, label, address):
    click(d, button("+ new"))
    type_into(d, "//input[@placeholder='alice']", label)
    type_into(d, "//input[@placeholder='velmora:abcd…:1234…']", address)
    click(d, enabled_button("save"))
    wait_text(d, f"added contact '{label}'")


def send(d, text):
    field = find(d, "//textarea[contains(@class,'message-field') and not(@disabled)]")
    d.request("POST", d.s(f"/element/{field}/value"), {"text": text + "\ue007"})  # Enter sends


def wait_row(d, text):
    return wait_for(lambda: next((r for r in rows(d) if text in r), None), f"a row with {text!r}")


def bind_last_unknown(d, to_label):
    click(d, f"(//div[@data-testid='row'][contains(., {xq('?')})]//button[normalize-space()='bind'])[last()]")
    click(d, f"//div[@role='dialog']//button[b={xq(to_label)}]")
    wait_text(d, f"bound sealed-sender pubkey to '{to_label}'")


def delivery_of(d, text):
    return d.execute("""
        const row = Array.from(document.querySelectorAll('[data-testid=row]')).filter(r => r.textContent.includes(arguments[0])).pop();
        const mark = row && row.querySelector('[aria-label^="delivery: "]');
        return mark ? mark.getAttribute('aria-label') : null;
    """, text)


# ---- tests -----------------------------------------------------------------------

def test_first_start_through_onboarding():
    global da
    da = alice.start()
    alice.address = onboard(da)
    check(d_text_of_header(da) == alice.address, "the header names the own address")
    shot(da, "main-empty")


def test_a_long_label_keeps_to_its_box():
    label = "W" * 299 + "Z"
    add_contact(da, label, bob_like_address())
    wait_for(lambda: da.execute("return document.querySelector('.stream-title').textContent") == "#" + label,
             "the new contact to be the active one")
    kind, value = da.invoke("test_emit", {"event": "typing", "payload": {"from_label": label, "ttl_secs": 60}})
    check(kind == "ok", f"test_emit: {value}")
    wait_for(lambda: present(da, "//*[@data-testid='typing-line']/*"), "the typing notice")
    da.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    find(da, "//input[@aria-label='Search messages']")
    try:
        boxes = da.execute("""
            const box = (selector) => {
                const e = document.querySelector(selector), r = e.getBoundingClientRect();
                return {left: r.left, right: r.right, width: r.width, cut: e.scrollWidth > e.clientWidth,
                        ellipsis: getComputedStyle(e).textOverflow === 'ellipsis'};
            };
            return {window: innerWidth, pane: box('.contacts-pane'), label: box('.contact-label'),
                    title: box('.stream-title'), typing: box('[data-testid=typing-line]'), main: box('.main-area'),
                    search: box('input[aria-label="Search messages"]'), filter: box('select[aria-label="Filter by sender"]'),
                    footer: box('.status-footer')};""")
        shot(da, "long-label")
    finally:
        da.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    width = boxes["window"]
    for name, b in boxes.items():
        if name != "window":
            check(b["left"] >= -0.5 and b["right"] <= width + 0.5, f"{name} lies outside the window ({width}): {b}")
    check(abs(boxes["pane"]["width"] - 280) <= 1, f"the contacts pane keeps its width: {boxes['pane']}")
    check(boxes["label"]["right"] <= boxes["pane"]["right"] + 0.5, f"the label leaves the pane: {boxes['label']}")
    check(boxes["main"]["left"] >= boxes["pane"]["right"] - 0.5 and boxes["main"]["width"] >= 400,
          f"the main area beside the pane: {boxes['main']}")
    for name in ("label", "title", "typing"):
        check(boxes[name]["cut"] and boxes[name]["ellipsis"], f"the {name} is not cut with an ellipsis: {boxes[name]}")
    check(boxes["search"]["width"] >= 120 and boxes["filter"]["right"] <= boxes["main"]["right"] + 0.5,
          f"the search box and its filter: {boxes['search']} {boxes['filter']}")
    check(boxes["filter"]["ellipsis"], f"the filter's long label is cut: {boxes['filter']}")


def bob_like_address():
    """An address of a peer that does not exist: two keys of the right form."""
    return "velmora:" + "ab" * 32 + ":" + "cd" * 32


def test_channels_pane_starts_a_group():
    click(da, "//button[@role='tab'][normalize-space()='channels (mls)']")
    try:
        channels_pane_starts_a_group()
    finally:
        click(da, "//button[@role='tab'][normalize-space()='contacts']")
        wait_for(lambda: present(da, button("+ new")), "the contacts pane again")


def channels_pane_starts_a_group():
    status = "//*[@data-testid='mls-status']"
    wait_for(lambda: present(da, status + "//*[contains(., 'in group')]"), "the group status")
    type_into(da, "//input[@placeholder='identity label (e.g. alice)']", "alice")
    click(da, enabled_button("init mls"))
    wait_text(da, "initialised as 'alice'")
    click(da, enabled_button("create group"))
    wait_text(da, "group created — you are the sole member")

    def status_of(key):
        return da.execute("""
            const kv = Array.from(document.querySelectorAll('[data-testid=mls-status] .kv'))
                .find(k => k.firstElementChild.textContent === arguments[0]);
            return kv ? kv.lastElementChild.textContent : null;""", key)
    wait_for(lambda: status_of("in group") == "yes", "the pane to show the group")
    check(status_of("initialised") == "yes", "initialised")
    check(status_of("members (mls)") == "1", f"one member: {status_of('members (mls)')!r}")
    check(status_of("identity") == "alice", "the identity label")
    check(invoke_ok(da, "mls_status")["in_group"] is True, "the program holds the group")
    check(da.execute("const p = document.querySelector('.left-pane'); return p.scrollHeight > p.clientHeight"),
          "the group pane is taller than the window here")
    check(da.execute("const p = document.querySelector('.left-pane'); return p.scrollWidth <= p.clientWidth"),
          "the pane scrolls only up and down")
    shot(da, "channels")


def d_text_of_header(d):
    return d.execute("return document.querySelector('.you-address').getAttribute('title')")


def test_the_page_listens_on_the_stored_relay_list():
    global da
    da = alice.start()
    alice.address = onboard(da)
    # No restart: the listener of the page load itself reaches the local relay.
    wait_connected(da)
    footer = da.execute("return document.querySelector('[data-testid=footer-relays]').textContent")
    check(footer == relay_url[len("ws://"):], f"the footer names the relay listened to: {footer!r}")
    check(connections(relay_connections) >= 1, "the local relay was connected to")
    check(connections(decoy_connections) == 0, "the relay replaced in the list saw no connection")


def test_a_reloaded_page_takes_the_running_listener():
    # The engine's own reload (its context menu offers it) and the page's.
    for reload in (lambda: da.request("POST", da.s("/refresh"), {}), lambda: da.execute("location.reload()")):
        da.execute("window.__before_reload = true")
        reload()
        wait_for(lambda: da.execute("return window.__before_reload === undefined && !!window.halvorstine"),
                 "the reloaded page")
        wait_for(lambda: present(da, "//*[contains(@class,'main-window')]"), "the main window after the reload")
        footer = lambda: da.execute("return document.querySelector('[data-testid=footer-relays]').textContent")
        wait_for(lambda: footer() == relay_url[len("ws://"):], f"the footer to name the relay ({footer()!r})")
        wait_connected(da)
        failed = [r for r in rows(da) if "listener failed" in r]
        check(failed == [], f"the reloaded page reports the running listener as failed: {failed}")
    check(connections(decoy_connections) == 0, "the replaced relay saw no connection")


def test_two_installations_exchange_messages_with_delivery_marks():
    global db
    db = bob.start()
    bob.address = onboard(db)
    wait_connected(db)
    add_contact(da, "bob", bob.address)
    add_contact(db, "alice", alice.address)
    # bob writes first; alice does not know his signing key yet.
    send(db, "hi alice, this is bob")
    # The row appears once the program answers the send with its message id.
    mark = wait_for(lambda: delivery_of(db, "hi alice, this is bob"), "bob's own row with its mark")
    check(mark == "delivery: sent", f"a sent message shows one mark: {mark!r}")
    row = wait_row(da, "hi alice, this is bob")
    check("?" in row, f"an unbound sender shows as ?<hex>: {row!r}")
    check(text_shown(da, "unbound sender pending"), "the unbound banner")
    bind_last_unknown(da, "bob")
    check("bob" in wait_row(da, "hi alice, this is bob"), "the earlier row now names bob")
    # alice answers; bob binds her key on his side.
    send(da, "hello bob")
    wait_row(db, "hello bob")
    bind_last_unknown(db, "alice")
    # Both keys are bound now: bob confirms delivery of the next message.
    send(da, "second message")
    wait_row(db, "second message")
    wait_for(lambda: delivery_of(da, "second message") in ("delivery: delivered", "delivery: read"),
             "the delivered mark on alice's row")
    shot(da, "main-alice")
    shot(db, "main-bob")
    check(connections(decoy_connections) == 0, "no listener nor send reached the replaced relay")


def test_markup_and_files_from_a_peer_show_as_text():
    # Markup in a message is shown as its characters, never run as markup.
    markup = '<img src="x" onerror="window.__ran = 1"><b>bold?</b>'
    send(db, markup)
    row = wait_row(da, "bold?")
    check(markup in row, f"the row shows the markup as text: {row!r}")
    check(da.execute("return document.querySelectorAll('[data-testid=row] img, [data-testid=row] b').length") == 0,
          "no element made from the message")
    check(da.execute("return window.__ran === undefined"), "no handler of the message ran")
    # A file from bob: a row with its name, size and the folder button, and the
    # file saved with its content.
    path = os.path.join(bob.home, "report <1>.txt")
    with open(path, "w") as f:
        f.write("quarterly numbers\n" * 100)
    kind, value = db.invoke("send_file", {"contactLabel": "alice", "filePath": path})
    check(kind == "ok", f"send_file rejected: {value}")
    # The attach button (enabled: bob is the active contact) shows the 📎.
    clip = colour_pixels(da, "//button[@aria-label='Attach file' and not(@disabled)]", "attach-glyph")
    check(clip >= 20, f"the 📎 of the attach button is drawn in colour ({clip} coloured pixels)")
    row = wait_row(da, "report <1>.txt")
    check("received report <1>.txt (1.8 KiB)" in row, f"the file row: {row!r}")
    saved = da.execute("""
        const row = Array.from(document.querySelectorAll('[data-testid=row]')).filter(r => r.textContent.includes(arguments[0])).pop();
        const name = Array.from(row.querySelectorAll('button')).find(b => b.textContent === arguments[0]);
        const open = Array.from(row.querySelectorAll('button')).find(b => b.textContent === 'Open folder');
        return name && open ? name.title : null;""", "report <1>.txt")
    check(saved and saved.startswith("Saved to " + alice.home), f"the name names where it was saved: {saved!r}")
    with open(saved[len("Saved to "):]) as f:
        check(f.read() == "quarterly numbers\n" * 100, "the saved file holds what bob sent")


def row_in_view(d, text):
    """Whether the last row holding the text lies wholly inside the stream's visible area."""
    return d.execute("""
        const stream = document.querySelector('[data-testid=stream]').getBoundingClientRect();
        const row = Array.from(document.querySelectorAll('[data-testid=row]')).filter(r => r.textContent.includes(arguments[0])).pop();
        if (!row) return false;
        const r = row.getBoundingClientRect();
        return r.top >= stream.top - 1 && r.bottom <= stream.bottom + 1;
    """, text)


def test_search_jumps_to_the_hit():
    # More messages from bob push the early rows out of alice's view, so that
    # the jump has to scroll.
    for i in range(40):
        invoke_ok(db, "send_message", {"contactLabel": "alice", "body": f"filler {i:02d}"})
    wait_row(da, "filler 39")
    # The history is saved 500 ms after the last change; search reads the saved one.
    wait_for(lambda: any(h["plaintext"] == "filler 39" for h in invoke_ok(da, "search_messages", {"query": "filler 39", "limit": 10})),
             "the history to be saved")
    wait_for(lambda: row_in_view(da, "filler 39"), "the stream to follow the newest row")
    check(not row_in_view(da, "hello bob"), "the row to find starts out of view")
    da.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    type_into(da, "//input[@aria-label='Search messages']", "HELLO")
    hit = "//button[@data-testid='hit'][contains(., 'hello bob')]"
    wait_for(lambda: present(da, hit), "the search hit")
    # Typing may pause long enough for a search of the first letters; the
    # answer for the whole query follows.
    wait_for(lambda: da.execute("const m = document.querySelector('[data-testid=hit] mark'); return m && m.textContent") == "hello",
             "the whole match highlighted")
    check(da.execute("return document.querySelectorAll('[data-testid=hit]').length") == 1, "one hit")
    shot(da, "search")
    click(da, hit)
    check(not present(da, "//*[@role='search']"), "the overlay closes on a hit")
    flashed = wait_for(lambda: da.execute(
        "const r = document.querySelector('[data-testid=row].flash'); return r && r.textContent"), "the flashed row")
    check("hello bob" in flashed, f"the flashed row is the hit: {flashed!r}")
    wait_for(lambda: row_in_view(da, "hello bob"), "the stream to scroll to the hit")
    check(not row_in_view(da, "filler 39"), "the newest row has left the view")


def signing_key_of(inst):
    with open(os.path.join(inst.home, ".local/share/org.halvorstine.desktop/keys.json")) as f:
        return json.load(f)["signing_public"]


def group_log(d, kind):
    return d.execute("return Array.from(document.querySelectorAll('[data-testid=group-log] .log-entry.' + arguments[0]))"
                     ".map(e => e.querySelector('.log-body').textContent)", kind)


def test_channels_pane_sends_once_on_a_double_enter():
    # alice's group with bob in it, made through the commands.
    invoke_ok(db, "mls_init", {"identityLabel": "bob"})
    invoke_ok(da, "mls_init", {"identityLabel": "alice"})
    invoke_ok(da, "mls_create_group")
    invoke_ok(da, "mls_add_member", {"keyPackageB64": invoke_ok(db, "mls_publish_key_package"), "memberLabel": "bob",
                                     "memberAddress": bob.address, "memberSigningPubHex": signing_key_of(bob)})
    wait_for(lambda: invoke_ok(db, "mls_status")["in_group"], "bob to join")
    for d in (da, db):
        click(d, "//button[@role='tab'][normalize-space()='channels (mls)']")
    field = "//input[@placeholder='message to group…']"
    eid = find(da, field, "the group message field")
    # Count what the page asks of the program, where its bridge hands each
    # call to the window's message channel.
    da.execute(
        "const channel = window.webkit.messageHandlers.halvorstine, post = channel.postMessage.bind(channel);"
        "window.__encrypts = 0;"
        "channel.postMessage = (text) => {"
        "  if (JSON.parse(text).cmd === 'mls_encrypt') window.__encrypts++;"
        "  return post(text);"
        "};")
    # The text and two Enter keys in one go, as fast as a keyboard can.
    da.request("POST", da.s(f"/element/{eid}/value"), {"text": "just once\ue007\ue007"})
    asked = da.execute("return window.__encrypts")
    check(asked == 1, f"one send asked for, not {asked}")
    wait_for(lambda: group_log(da, "outgoing") == ["just once"], "alice's one outgoing entry")
    wait_for(lambda: da.execute("return document.querySelector('input[placeholder=\"message to group…\"]').value === ''"),
             "the field to empty")
    # Group messages arrive in the order they were sent: once the next one
    # is in, a second copy of the first would be too.
    type_into(da, field, "next")
    click(da, enabled_button("send to group"))
    def texts_at_bob():  # the entries are "<sender>: <text>"
        return [e.split(": ", 1)[-1] for e in group_log(db, "incoming")]
    wait_for(lambda: texts_at_bob()[-1:] == ["next"], "bob to get the next message")
    check(texts_at_bob() == ["just once", "next"], f"bob got each message once: {group_log(db, 'incoming')}")
    check(group_log(da, "outgoing") == ["just once", "next"], f"alice's log: {group_log(da, 'outgoing')}")
    shot(db, "channels-bob")


def test_switch_to_german():
    click(da, "//button[@aria-label='open settings']")
    wait_for(lambda: present(da, "//*[@data-testid='fingerprint'][string-length(normalize-space()) = 16]"), "the identity section")
    shot(da, "settings")
    # Typing the option's first letters into the closed box picks it, as a
    # user's keyboard does; a click on an <option> can hang WebKitWebDriver
    # while the box opens its popup menu.
    box = find(da, "//select[@aria-label='language']")
    da.request("POST", da.s(f"/element/{box}/value"), {"text": "Deutsch"})
    wait_for(lambda: present(da, "//h2[normalize-space()='Einstellungen']"), "the German settings title")
    click(da, "//button[@aria-label='Einstellungen schließen']")
    wait_for(lambda: present(da, "//button[@role='tab'][normalize-space()='Kontakte']"), "the German tab")
    check(da.execute("return localStorage.getItem('halvorstine.language')") == "de", "the choice is stored")
    # A reload keeps German.
    da.execute("location.reload()")
    wait_for(lambda: present(da, "//button[@role='tab'][normalize-space()='Kanäle (MLS)']"), "German after a reload")
    shot(da, "main-german")


def start_relay(name):
    """A local relay that logs its connections; gives its process, URL and log."""
    log = os.path.join(relay_dir, f"{name}-connections.log")
    proc = subprocess.Popen(["node", os.path.join(SUPPORT, "relay.mjs"), "--connection-log", log],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("PORT "):
        stop_process(proc)
        raise TestFailure(f"the relay did not start: {line!r}")
    return proc, f"ws://127.0.0.1:{line.split()[1]}", log


def stop_relays():
    for proc in (relay, decoy):
        if proc:
            stop_process(proc)


if __name__ == "__main__":
    rc = 1
    try:
        if SUITE == "messaging":
            relay, relay_url, relay_connections = start_relay("relay")
            decoy, decoy_url, decoy_connections = start_relay("decoy")
        suites = {
            "onboarding": [test_first_start_through_onboarding, test_a_long_label_keeps_to_its_box,
                           test_channels_pane_starts_a_group, test_switch_to_german],
            "messaging": [test_the_page_listens_on_the_stored_relay_list,
                          test_a_reloaded_page_takes_the_running_listener,
                          test_two_installations_exchange_messages_with_delivery_marks,
                          test_markup_and_files_from_a_peer_show_as_text, test_search_jumps_to_the_hit,
                          test_channels_pane_sends_once_on_a_double_enter],
        }
        rc = run_tests(suites[SUITE])
    except TestFailure as e:
        print(f"FAIL setup: {e}", flush=True)
    finally:
        for inst in (alice, bob):
            inst.close()
        stop_relays()
    if rc == 0:
        alice.remove()
        bob.remove()
        shutil.rmtree(relay_dir, ignore_errors=True)
    sys.exit(rc)
