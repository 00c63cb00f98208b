#!/usr/bin/env python3
"""The window's effects in the real window under Xvfb, driven through
WebKitWebDriver: a main window that nobody uses holds every effect still
(the engine draws nothing); a key sets them going again, each changing in
steps; a hidden window holds them still, and showing it sets them going.

usage: effects_test.py <halvorstine binary> <artifact dir>
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Installation, TestFailure, check, run_tests, start_relay, stop_process, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
os.makedirs(ARTIFACTS, exist_ok=True)

relay = relay_url = None
alice = Installation(PROGRAM, ARTIFACTS, "effects")
d = None

# Every effect of the window in view: a tampered row (its glitch), the empty
# text field (its cursor), the connection dot and the background.
HISTORY = [
    {"plaintext": "hello", "timestamp": "09:00:00", "sender_label": "bob", "sig_ok": True,
     "direction": "incoming", "kind": "text"},
    {"plaintext": "not from bob at all", "timestamp": "09:00:01", "sender_label": "bob", "sig_ok": False,
     "direction": "incoming", "kind": "text"},
]


def invoke_ok(command, args=None):
    kind, value = d.invoke(command, args)
    check(kind == "ok", f"{command} rejected: {value}")
    return value


def animations():
    """The page's animations: name, play state, and the timing of each of its keyframes."""
    return d.execute("""return document.getAnimations().map((a) => ({
        name: a.animationName, state: a.playState,
        easings: a.effect.getKeyframes().map((k) => k.easing)}));""")


def running():
    return sorted(a["name"] for a in animations() if a["state"] == "running")


def hidden():
    return d.execute("return document.visibilityState") == "hidden"


def shot(name):
    path = os.path.join(ARTIFACTS, f"effects-{name}.png")
    d.screenshot(path)
    print(f"  screenshot: {path}", flush=True)


def test_a_window_nobody_uses_holds_every_effect_still():
    global d
    d = alice.start()
    invoke_ok("generate_identity")
    invoke_ok("set_relays", {"urls": [relay_url]})
    invoke_ok("save_history", {"messages": HISTORY})
    invoke_ok("mark_onboarded")
    d.execute("location.reload()")
    wait_for(lambda: d.execute("""const pill = document.querySelector('[data-testid=connection-pill]');
                                  return !!pill && pill.className.endsWith(' connected')
                                      && !!document.querySelector('.glitch') && !!document.querySelector('.block-cursor');"""),
             "the main window, connected, with a tampered row and the cursor")
    shot("main-window")
    # WebDriver's questions are no input: nobody touches the window from here on.
    wait_for(lambda: not running(), "every effect to hold still")
    names = {a["name"] for a in animations()}
    check("drift" in names, f"the background's drift held, not gone: {animations()}")


def test_a_key_sets_the_effects_going_in_steps():
    d.press("Shift")
    wanted = {"drift", "blink", "pulse", "glitch-a", "glitch-b"}
    wait_for(lambda: wanted <= set(running()), f"{sorted(wanted)} running after a key (running: {running()})")
    for a in animations():
        if a["state"] == "running":
            check(all(e.startswith("step") for e in a["easings"]),
                  f"{a['name']} changes in steps: {a['easings']}")
    # Left alone again, they hold still again.
    wait_for(lambda: not running(), "every effect to hold still again")


def test_a_hidden_window_holds_the_effects_still():
    pid = alice.app_pid()
    d.press("Shift")
    wait_for(lambda: "blink" in running(), "the effects running after a key")
    os.kill(pid, signal.SIGHUP)  # the tray's "Show / Hide", through the test hooks
    wait_for(hidden, "the window hidden")
    wait_for(lambda: not running(), "every effect to hold still while the window is hidden")
    os.kill(pid, signal.SIGHUP)
    wait_for(lambda: not hidden(), "the window shown again")
    wait_for(lambda: "blink" in running(), "the effects running as the window shows again")


if __name__ == "__main__":
    rc = 1
    try:
        relay, relay_url = start_relay()
        rc = run_tests([test_a_window_nobody_uses_holds_every_effect_still,
                        test_a_key_sets_the_effects_going_in_steps,
                        test_a_hidden_window_holds_the_effects_still])
    except TestFailure as e:
        print(f"FAIL setup: {e}", flush=True)
    finally:
        alice.close()
        if relay:
            stop_process(relay)
    if rc == 0:
        alice.remove()
    sys.exit(rc)
