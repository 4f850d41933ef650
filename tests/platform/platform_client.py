"""Client side of the local test platform: start the server, script its answers, read what it saw.

    from platform_client import start_server, Platform
    server = start_server()          # inside sandbox.sh; stops with server.terminate()
    platform = Platform()
    platform.reset()
    platform.rule("/api/auth/refresh", method="POST", status=401)
    platform.page("/app/notes-wiki", "<!doctype html>...")
    platform.wait_reports(lambda r: r.get("kind") == "load")
"""
import json
import os
import select
import subprocess
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL = "http://127.0.0.1:9900"
# How long a test waits for something to happen before it fails. Generous, as the machine may be
# busy: a wait ends as soon as what it waits for happens, so passing tests never wait this long.
EVENT_WAIT = 30.0


def start_server(timeout=EVENT_WAIT):
    """Starts server.py and returns its process once it listens."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "server.py")],
                            stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline() if ready else ""
    if line.strip() != "ready":
        proc.kill()
        raise RuntimeError("the test platform server did not start")
    return proc


class Platform:
    def __init__(self, base=CONTROL):
        self.base = base

    def _call(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        # The control port is loopback in a private namespace: no proxy may get in the way.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=EVENT_WAIT) as resp:
            body = resp.read()
        return json.loads(body) if body else None

    def reset(self):
        self._call("POST", "/__control/reset", {})

    def rule(self, path, status=200, method=None, host=None, json=None, body=None, headers=None,
             content_type=None, delay_ms=0, stall_after=None, hang=False, times=None, hold=None):
        """Appends one answer rule (tests/platform/README.md). With `hold`, a name, the answer waits
        until `release(name)`."""
        rule = {"path": path, "status": status, "delay_ms": delay_ms, "hang": hang}
        for key, value in (("method", method), ("host", host), ("headers", headers),
                           ("content_type", content_type), ("stall_after", stall_after),
                           ("times", times), ("body", body), ("hold", hold)):
            if value is not None:
                rule[key] = value
        if json is not None:
            rule["json"] = json
        self._call("POST", "/__control/rules", [rule])

    def release(self, name):
        """Lets go the answers held under `name`, and any that a rule holds under it later."""
        self._call("POST", "/__control/release", {"name": name})

    def page(self, path, html, host=None, headers=None):
        """Serves `html` for GET `path` (a path without the query; "*" at the end matches a prefix)."""
        self.rule(path, method="GET", host=host, body=html, headers=headers,
                  content_type="text/html; charset=utf-8")

    def requests(self, path=None):
        seen = self._call("GET", "/__control/requests")
        return [r for r in seen if path is None or r["path"] == path]

    def reports(self):
        return self._call("GET", "/__control/reports")

    def wait_reports(self, predicate=None, count=1, timeout=EVENT_WAIT):
        """Waits until `count` reports match `predicate`; returns the matching ones."""
        deadline = time.monotonic() + timeout
        while True:
            got = [r for r in self.reports() if predicate is None or predicate(r)]
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                raise TimeoutError(f"expected {count} report(s), got {len(got)}: {self.reports()}")
            time.sleep(0.05)

    def wait_requests(self, path, count=1, timeout=EVENT_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests(path)
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                raise TimeoutError(f"expected {count} request(s) of {path}, got {len(got)}")
            time.sleep(0.05)
