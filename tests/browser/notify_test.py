#!/usr/bin/env python3
"""Desktop notifications from the real window, seen on the session bus: none
while the window is visible and focused; one, with the body cut to 80
characters plus "…" and its markup escaped, while the window is hidden.

Runs inside dbus-run-session and Xvfb; starts notification-daemon (it has no
D-Bus service file) and dbus-monitor itself.

usage: notify_test.py <halvorstine binary> <artifact dir>
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Installation, check, run_tests, stop_process, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
os.makedirs(ARTIFACTS, exist_ok=True)
DAEMON = "/usr/lib/notification-daemon/notification-daemon"


def name_owned():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.Notifications"], capture_output=True, text=True, timeout=10)
    return "boolean true" in r.stdout


inst = Installation(PROGRAM, ARTIFACTS, "notify")
monitor_log = os.path.join(inst.dir, "dbus-monitor.log")
procs = []


def monitored():
    with open(monitor_log, encoding="utf-8", errors="replace") as f:
        return f.read()


def test_notifications_only_when_not_looked_at():
    daemon = subprocess.Popen([DAEMON], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(daemon)
    wait_for(name_owned, "notification-daemon on the session bus")
    monitor = subprocess.Popen(["dbus-monitor", "--session",
                                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                               stdout=open(monitor_log, "w"), stderr=subprocess.DEVNULL)
    procs.append(monitor)
    wait_for(lambda: os.path.getsize(monitor_log) > 0, "dbus-monitor to start")

    d = inst.start()
    kind, s = d.invoke("test_window_state")
    check(s["visible"] and s["focused"], f"window in front at start: {s}")
    kind, answer = d.invoke("test_notify_message", {"title": "Alice", "body": "seen-in-the-window"})
    check((kind, answer) == ("ok", {"notified": False}), f"focused window: {kind} {answer}")

    d.invoke("test_close_window")
    wait_for(lambda: not d.invoke("test_window_state")[1]["visible"], "the window to hide")
    body = "<b>bold</b> & " + "\u00fc" * 100
    kind, answer = d.invoke("test_notify_message", {"title": "Bob", "body": body})
    check((kind, answer) == ("ok", {"notified": True}), f"hidden window: {kind} {answer}")
    expected = "&lt;b&gt;bold&lt;/b&gt; &amp; " + "\u00fc" * (80 - len("<b>bold</b> & ")) + "\u2026"
    wait_for(lambda: f'string "{expected}"' in monitored(), "the notification on the bus")
    log = monitored()
    check('string "Bob"' in log, "the sender is the title")
    check("seen-in-the-window" not in log, "a notification was shown while the window was in front")
    check(log.count("member=Notify") == 1, f"exactly one notification: {log}")


if __name__ == "__main__":
    try:
        rc = run_tests([test_notifications_only_when_not_looked_at])
    finally:
        inst.close()
        for p in reversed(procs):
            stop_process(p)
    if rc == 0:
        inst.remove()
    sys.exit(rc)
