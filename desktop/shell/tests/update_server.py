#!/usr/bin/env python3
"""A small release endpoint for the updater tests: serves the files of a
directory on 127.0.0.1 over HTTPS (or plain HTTP without a certificate).

usage: update_server.py <root> <port file> [<cert.pem> <key.pem>]

GET /a/b answers the file <root>/a/b with 200; when only <root>/a/b.status
exists it answers that status with an empty body; otherwise 404. A request
for /redirect/<rest> answers 302 to /<rest>. The chosen port is written to
<port file> once the server listens.
"""
import http.server
import os
import ssl
import sys

root, port_file = sys.argv[1], sys.argv[2]
cert = sys.argv[3:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", path[len("/redirect"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if not local.startswith(os.path.abspath(root)):
            self.send_error(403)
            return
        if os.path.isfile(local):
            with open(local, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif os.path.isfile(local + ".status"):
            with open(local + ".status") as f:
                status = int(f.read().strip())
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert[0], cert[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
