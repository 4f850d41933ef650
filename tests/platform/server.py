#!/usr/bin/python3
"""The local stand-in for the web platform: HTTPS on 443 and 8443, plain HTTP on 80, for every
test host name, with answers scripted per test and a record of what it received.

Runs inside tests/platform/sandbox.sh (which provides the names, the certificate and a private
network). The control API is plain HTTP on 127.0.0.1:9900; see README.md beside this file.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CONTROL_PORT = 9900
# How long a held answer waits for its release at most, as a hanging one waits for its client.
HOLD_LIMIT = 120

PANEL_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Test panel</title></head>
<body><h1>Test panel</h1>
<script>
(function () {
  var report = {
    kind: "load",
    href: location.href,
    top: window.top === window,
    panel_url: typeof window.__KL_PANEL_URL === "string" ? window.__KL_PANEL_URL : null,
    boot_lang: typeof window.__KL_BOOT_LANG === "string" ? window.__KL_BOOT_LANG : null,
    native: typeof window.__KELMI_NATIVE__,
    desktop: window.__KELMI_DESKTOP__ === true,
    title: document.title,
    cookie: document.cookie
  };
  fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                      body: JSON.stringify(report)});
})();
</script></body></html>
"""

LAUNCHER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Launcher</title></head>
<body><h1>Launcher</h1>
<script>
fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                    body: JSON.stringify({kind: "launcher", href: location.href})});
</script></body></html>
"""


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            # Answers still held go out now rather than after the next test has begun.
            for released in getattr(self, "holds", {}).values():
                released.set()
            self.rules = []
            self.requests = []
            self.reports = []
            self.holds = {}

    def hold(self, name):
        """The event that releases the answers held under `name` (made at its first mention, so a
        release may come before the request it lets go)."""
        with self.lock:
            return self.holds.setdefault(name, threading.Event())


STATE = State()


def _match(rule, method, host, path):
    if rule.get("times") is not None and rule["times"] <= 0:
        return False
    if rule.get("method") and rule["method"].upper() != method:
        return False
    if rule.get("host") and rule["host"].lower() != host:
        return False
    want = rule.get("path")
    if want is None:
        return True
    if want.endswith("*"):
        return path.startswith(want[:-1])
    return path == want


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelmiTestPlatform/1"

    def log_message(self, fmt, *args):  # quiet: tests read the request record instead
        pass

    # -- plumbing -------------------------------------------------------------------------
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "*")
        for name, value in _header_pairs(headers):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    # -- verbs ----------------------------------------------------------------------------
    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _handle(self, method):
        parts = urlsplit(self.path)
        path, query = parts.path, parts.query
        body = self._body()
        if self.server.control:
            return self._control(method, path, body)
        if path == "/__report" and method == "POST":
            try:
                value = json.loads(body.decode("utf-8") or "null")
            except ValueError:
                value = {"unparsed": body.decode("utf-8", "replace")}
            if isinstance(value, dict):
                value.setdefault("_host", self._host())
                value.setdefault("_scheme", self.server.scheme)
            with STATE.lock:
                STATE.reports.append(value)
            return self._send(204)

        host = self._host()
        record = {
            "method": method,
            "host": host,
            "port": self.server.server_address[1],
            "scheme": self.server.scheme,
            "path": path,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "time": time.time(),
        }
        with STATE.lock:
            STATE.requests.append(record)
            rule = next((r for r in STATE.rules if _match(r, method, host, path)), None)
            if rule is not None and rule.get("times") is not None:
                rule["times"] -= 1
            rule = dict(rule) if rule is not None else None

        if rule is None:
            return self._default(method, path)
        return self._answer(rule)

    def _default(self, method, path):
        if method == "GET" and path.startswith("/app/"):
            return self._send(200, PANEL_PAGE, "text/html; charset=utf-8")
        if method == "GET" and path in ("/", "/index.html", "/home"):
            return self._send(200, LAUNCHER_PAGE, "text/html; charset=utf-8")
        return self._send(404, "not found")

    def _answer(self, rule):
        if rule.get("hold") is not None:
            # Wait until the test releases this name (POST /__control/release), then answer.
            STATE.hold(rule["hold"]).wait(HOLD_LIMIT)
        if rule.get("hang"):
            # Accept and never answer: hold the connection until the client gives up.
            self.close_connection = True
            _sleep_until_closed(self.connection, 120)
            return
        delay = rule.get("delay_ms") or 0
        if delay:
            time.sleep(delay / 1000.0)
        if "json" in rule:
            body = json.dumps(rule["json"], separators=(",", ":")).encode("utf-8")
            ctype = "application/json"
        else:
            body = (rule.get("body") or "").encode("utf-8")
            ctype = "text/html; charset=utf-8"
        ctype = rule.get("content_type") or ctype
        status = int(rule.get("status", 200))
        stall = rule.get("stall_after")
        if stall is None:
            return self._send(status, body, ctype, rule.get("headers"))
        # Send the head and part of the body, then stall.
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in _header_pairs(rule.get("headers")):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body[: int(stall)])
        self.wfile.flush()
        _sleep_until_closed(self.connection, 120)

    def _control(self, method, path, body):
        if method == "POST" and path == "/__control/rules":
            rules = json.loads(body.decode("utf-8") or "[]")
            if isinstance(rules, dict):
                rules = [rules]
            with STATE.lock:
                STATE.rules.extend(rules)
            return self._send(204)
        if method == "POST" and path == "/__control/release":
            STATE.hold(json.loads(body.decode("utf-8"))["name"]).set()
            return self._send(204)
        if method == "POST" and path == "/__control/reset":
            STATE.reset()
            return self._send(204)
        if method == "GET" and path == "/__control/requests":
            with STATE.lock:
                data = json.dumps(STATE.requests)
            return self._send(200, data, "application/json")
        if method == "GET" and path == "/__control/reports":
            with STATE.lock:
                data = json.dumps(STATE.reports)
            return self._send(200, data, "application/json")
        if method == "GET" and path == "/__control/ping":
            return self._send(200, "pong")
        return self._send(404, "unknown control call")


def _header_pairs(headers):
    if not headers:
        return []
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers]


def _sleep_until_closed(conn, limit):
    """Waits until the peer closes the connection (or `limit` seconds pass)."""
    deadline = time.monotonic() + limit
    try:
        conn.settimeout(0.5)
        while time.monotonic() < deadline:
            try:
                if not conn.recv(4096):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
    except OSError:
        return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, scheme, tls=None, control=False):
        self.scheme = scheme
        self.control = control
        self.tls = tls
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            # The handshake happens on the handler's thread, so a client that connects and says
            # nothing cannot hold up the others.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # broken connections are the point of some tests


def main():
    cert = os.environ.get("KELMI_TEST_CERT")
    key = os.environ.get("KELMI_TEST_KEY")
    if not cert or not key:
        print("server.py: KELMI_TEST_CERT and KELMI_TEST_KEY must be set (run inside sandbox.sh)",
              file=sys.stderr)
        return 2
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    servers = [
        Server(443, "https", tls),
        Server(8443, "https", tls),
        Server(80, "http"),
        Server(CONTROL_PORT, "http", control=True),
    ]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
