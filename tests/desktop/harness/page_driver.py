"""Runs script in the program's pages from a test, one step at a time.

A driver page polls the platform for its next step (GET /__step<its path>, answered once by a rule
the test adds), runs the step's code as the body of an async function, and reports the outcome to
/__report as {"kind": "step", "token", "ok", "value" | "error"}. On every load it reports
{"kind": "driver", "href", "path", "cookie", "panel_url", "boot_lang"}. Pages are told apart by host
and path, so every window gets a path of its own.
"""
import itertools
import json

import pytest

from platform_client import EVENT_WAIT

DRIVER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Driver</title></head>
<body><h1>Driver</h1>
<script>
(async function () {
  const report = (o) => fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                                           body: JSON.stringify(o)});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const AsyncFunction = (async function () {}).constructor;
  await report({kind: "driver", href: location.href, path: location.pathname, cookie: document.cookie,
                panel_url: typeof window.__KL_PANEL_URL === "string" ? window.__KL_PANEL_URL : null,
                boot_lang: typeof window.__KL_BOOT_LANG === "string" ? window.__KL_BOOT_LANG : null});
  for (;;) {
    let step = null;
    try {
      const r = await fetch("/__step" + location.pathname, {cache: "no-store"});
      if (r.status === 200) step = await r.json();
    } catch (e) {}
    if (!step) { await sleep(50); continue; }
    let out;
    try {
      out = {ok: true, value: await new AsyncFunction(step.code)()};
    } catch (e) {
      out = {ok: false, error: typeof e === "string" ? e : String(e)};
    }
    if (out.value === undefined) out.value = null;
    await report({kind: "step", token: step.token, ...out});
  }
})();
</script></body></html>
"""

_tokens = itertools.count(1)


def _invoke_code(command, args):
    return f"return await window.__KELMI_NATIVE__.invoke({json.dumps(command)}, {json.dumps(args or {})});"


class Driver:
    """Runs code in the driver page at `host` + `path` (the path without the query)."""

    def __init__(self, platform, host, path):
        self.platform = platform
        self.host = host
        self.path = path

    def send(self, code):
        """Queues `code` as the page's next step without waiting for it; returns its token."""
        token = next(_tokens)
        self.platform.rule("/__step" + self.path, method="GET", host=self.host, times=1,
                           json={"token": token, "code": code})
        return token

    def run(self, code, timeout=EVENT_WAIT):
        """The step's report: {"ok": bool, "value": ..., "error": ...}."""
        token = self.send(code)
        return self.platform.wait_reports(
            lambda r: r.get("kind") == "step" and r.get("token") == token, timeout=timeout)[0]

    def value(self, code, timeout=EVENT_WAIT):
        """The value of `code`; fails the test when it throws."""
        out = self.run(code, timeout)
        if not out["ok"]:
            pytest.fail(f"page step failed: {out['error']}\n{code}")
        return out["value"]

    def send_invoke(self, command, args=None):
        """Calls a page command without waiting: for one that replaces or closes the page (its reply
        may never reach it). Returns the step's token."""
        return self.send(_invoke_code(command, args))

    def invoke(self, command, args=None, timeout=EVENT_WAIT):
        """(ok, value or rejection text) of a page command."""
        out = self.run(_invoke_code(command, args), timeout)
        return (True, out["value"]) if out["ok"] else (False, out["error"])

    def _is_load(self, report):
        return report.get("kind") == "driver" and report.get("_host") == self.host and report.get("path") == self.path

    def loads(self):
        """The page's load reports so far, oldest first."""
        return [r for r in self.platform.reports() if self._is_load(r)]

    def wait_loads(self, count=1, timeout=EVENT_WAIT):
        """Waits for `count` load reports of the page; returns them all, oldest first."""
        return self.platform.wait_reports(self._is_load, count=count, timeout=timeout)

    def wait_ready(self, timeout=EVENT_WAIT):
        """The page's latest load report, once there is one."""
        return self.wait_loads(timeout=timeout)[-1]


def serve_driver(platform, path, host=None, headers=None, times=None):
    """Serves the driver page at `path` ("*" at the end: a prefix) on every host unless `host` is
    given, with extra response `headers`, for `times` requests (every one unless given)."""
    platform.rule(path, method="GET", host=host, body=DRIVER_PAGE, headers=headers, times=times,
                  content_type="text/html; charset=utf-8")
