#!/usr/bin/env python3
"""Updates through the real window: the page asks for an update, installs a
newer version signed by minisign (the program's own file is replaced and it
exits with 0), and a tampered package or one signed by another key is refused
with the plain error text. The release endpoint runs on 127.0.0.1 over HTTPS
with a CA made here.

usage: update_test.py <halvorstine binary> <artifact dir> <source dir>
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Installation, check, run_tests, wait_for  # noqa: E402

PROGRAM, ARTIFACTS, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(ARTIFACTS, exist_ok=True)
RELEASE = "halvorstine/{target}/0.1.0"


def sh(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Endpoint:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        w = lambda n: os.path.join(work, n)  # noqa: E731
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=Test-CA", "-keyout", w("ca.key"), "-out", w("ca.pem"))
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
           "-keyout", w("server.key"), "-out", w("server.csr"))
        with open(w("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        sh("openssl", "x509", "-req", "-in", w("server.csr"), "-CA", w("ca.pem"), "-CAkey", w("ca.key"),
           "-CAcreateserial", "-days", "2", "-extfile", w("ext.cnf"), "-out", w("server.pem"))
        self.ca = w("ca.pem")
        port_file = w("port")
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE, "desktop/shell/tests/update_server.py"),
                                      self.root, port_file, w("server.pem"), w("server.key")])
        self.port = int(wait_for(lambda: os.path.exists(port_file) and open(port_file).read(), "the update server"))
        self.base = f"https://127.0.0.1:{self.port}"

    def put(self, path, data):
        local = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as f:
            f.write(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Key:
    def __init__(self, work, name):
        self.pub, self.sec = os.path.join(work, name + ".pub"), os.path.join(work, name + ".key")
        sh("minisign", "-G", "-W", "-f", "-p", self.pub, "-s", self.sec)

    def encoded(self):
        return base64.b64encode(open(self.pub, "rb").read()).decode()

    def sign(self, path):
        sh("minisign", "-S", "-s", self.sec, "-m", path, "-t", "timestamp:1700000000 file:" + os.path.basename(path))
        return open(path + ".minisig").read()


work = os.path.join(ARTIFACTS, "update-work")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
endpoint = Endpoint(work)
release_key, other_key = Key(work, "release"), Key(work, "other")
target = "linux-" + os.uname().machine
release_path = RELEASE.format(target=target)

# The program runs from a per-user copy, which an update replaces.
bin_dir = os.path.join(work, "bin")
os.makedirs(bin_dir)
installed = os.path.join(bin_dir, "halvorstine")
shutil.copy2(PROGRAM, installed)
new_program = b"#!/bin/sh\necho 'Halvorstine 0.2.0'\n"


def publish(version, body, key, tamper=False):
    path = os.path.join(work, "halvorstine-" + version)
    with open(path, "wb") as f:
        f.write(body)
    signature = key.sign(path)
    endpoint.put("packages/halvorstine-" + version, body + (b"x" if tamper else b""))
    manifest = {"version": version, "notes": "Faster start", "url": f"{endpoint.base}/packages/halvorstine-{version}",
                "signature": signature}
    endpoint.put(release_path, json.dumps(manifest).encode())


def start():
    inst = Installation(installed, ARTIFACTS, "update", env={
        "SSL_CERT_FILE": endpoint.ca,
        "HALVORSTINE_UPDATE_ENDPOINT": endpoint.base + "/halvorstine/{{target}}/{{current_version}}",
        "HALVORSTINE_UPDATE_PUBKEY": release_key.encoded(),
    })
    return inst, inst.start()


def test_no_update_then_refused_packages():
    inst, d = start()
    try:
        endpoint.put(release_path + ".status", b"204")
        check(d.invoke("check_for_updates") == ("ok", {"available": False, "version": None, "release_notes": None}),
              "no update")
        check(d.invoke("install_update") == ("error", "no update available"), "install without update")
        os.remove(os.path.join(endpoint.root, release_path + ".status"))

        publish("0.2.0", new_program, release_key, tamper=True)
        check(d.invoke("check_for_updates") == ("ok", {"available": True, "version": "0.2.0",
                                                       "release_notes": "Faster start"}), "update offered")
        got = d.invoke("install_update")
        check(got == ("error", "install failed: signature: verification failed"), f"tampered package: {got}")

        publish("0.2.0", new_program, other_key)
        got = d.invoke("install_update")
        check(got == ("error", "install failed: signature: made with a different key"), f"wrong key: {got}")
        check(open(installed, "rb").read() == open(PROGRAM, "rb").read(), "the program was changed")
        check(inst.driver.execute("return 1") == 1, "the program is still running")
    finally:
        inst.close()
        inst.remove()


def test_newer_version_is_installed_and_the_program_exits():
    publish("0.2.0", new_program, release_key)
    inst, d = start()
    try:
        # The install ends the program before it answers.
        d.execute("window.halvorstine.invoke('install_update'); return null;")
        code = inst.wait_exit()
        check(code == 0, f"exit code {code}")
        check(open(installed, "rb").read() == new_program, "the new version is in place")
        out = subprocess.run([installed], capture_output=True, text=True, timeout=30).stdout
        check(out.strip() == "Halvorstine 0.2.0", f"the installed program prints {out!r}")
    finally:
        inst.driver = None  # the session ended with the program
        inst.close()
        inst.remove()


if __name__ == "__main__":
    try:
        rc = run_tests([test_no_update_then_refused_packages, test_newer_version_is_installed_and_the_program_exits])
    finally:
        endpoint.stop()
    if rc == 0:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(rc)
