"""Helpers of the sign-in desktop tests: a driver page that runs the test's steps in the program's
page, the shared record in gnome-keyring through secret-tool, and the web platform's sign-in answers.

The driver page polls GET /__step<its path> (answered once per step by a rule the test adds), runs
the step's code as the body of an async function and reports {"kind": "step", "token", "ok",
"value" | "error"}. On every load it reports {"kind": "driver", "href", "path", "panel_url",
"cookie"}. Pages are told apart by host and path.
"""
import itertools
import json
import os
import subprocess

SERVICE = "test.kelmi.desktop.signin"
PANEL_HOST = "app.kelmi.test"
SIBLING_HOST = "sibling.kelmi.test"
TICKET = "ticket-0123456789abcdef"
REFRESH = "refresh-0123456789/+="
ROTATED = "rotated-9876543210/+="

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
                panel_url: typeof window.__KL_PANEL_URL === "string" ? window.__KL_PANEL_URL : null});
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


class Page:
    """The driver page at https://host + path (path without the query) in one of the program's windows."""

    def __init__(self, platform, host, path):
        self.platform = platform
        self.host = host
        self.path = path

    def post(self, code):
        """Hands the page a step without waiting for its report; returns the step's token."""
        token = next(_tokens)
        self.platform.rule("/__step" + self.path, method="GET", host=self.host, times=1,
                           json={"token": token, "code": code})
        return token

    def run(self, code, timeout=20.0):
        token = self.post(code)
        return self.platform.wait_reports(
            lambda r: r.get("kind") == "step" and r.get("token") == token, timeout=timeout)[0]

    def post_invoke(self, command, args=None):
        """Calls a page command that replaces the page (its reply may never reach it)."""
        return self.post(f"return await window.__KELMI_NATIVE__.invoke({json.dumps(command)}, "
                         f"{json.dumps(args or {})});")

    def invoke(self, command, args=None, timeout=20.0):
        """(ok, value or rejection text) of a page command."""
        out = self.run(f"return await window.__KELMI_NATIVE__.invoke({json.dumps(command)}, "
                       f"{json.dumps(args or {})});", timeout)
        return (True, out["value"]) if out["ok"] else (False, out["error"])

    def loads(self):
        """The driver's load reports of this page, oldest first."""
        return [r for r in self.platform.reports()
                if r.get("kind") == "driver" and r.get("_host") == self.host and r.get("path") == self.path]

    def wait_loads(self, count=1, timeout=20.0):
        return self.platform.wait_reports(
            lambda r: r.get("kind") == "driver" and r.get("_host") == self.host and r.get("path") == self.path,
            count=count, timeout=timeout)


def serve_driver(platform, path, host=None, headers=None, times=None):
    """Serves the driver page at `path` ("*" at the end: a prefix), with extra response headers."""
    platform.rule(path, method="GET", host=host, body=DRIVER_PAGE, headers=headers, times=times,
                  content_type="text/html; charset=utf-8")


# -- the shared record in the secret store -------------------------------------------------------

def secret_tool(*args, value=None):
    return subprocess.run(["timeout", "10", "secret-tool", *args], input=value, capture_output=True,
                          text=True, check=False)


def store_record(user_id="user-1", refresh_token=REFRESH, updated_at=1):
    text = json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at},
                      separators=(",", ":"))
    assert secret_tool("store", "--label=another app", "service", SERVICE, "username", "shared",
                       value=text).returncode == 0
    return text


def stored_text():
    """The secret text of the shared entry, or None."""
    found = secret_tool("lookup", "service", SERVICE, "username", "shared")
    return found.stdout if found.returncode == 0 and found.stdout else None


def stored_record():
    text = stored_text()
    return json.loads(text) if text is not None else None


def clear_record():
    secret_tool("clear", "service", SERVICE, "username", "shared")


def state_flag(env_extra):
    """The line of `kelmi-notes-wiki --kelmi-signin-state` run like the program under test."""
    env = dict(os.environ, **env_extra)
    out = subprocess.run([os.environ["KELMI_EXE"], "--kelmi-signin-state"], env=env, capture_output=True,
                         text=True, timeout=30, check=False)
    return out.stdout


def signout_flag(env_extra):
    env = dict(os.environ, **env_extra)
    return subprocess.run([os.environ["KELMI_EXE"], "--kelmi-signout"], env=env, capture_output=True,
                          text=True, timeout=30, check=False)


# -- the shared directory ------------------------------------------------------------------------

def hold_lock(shared_dir):
    """Another holder's fresh device lock (a file created by someone else is exactly that)."""
    os.makedirs(shared_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(shared_dir, "device.lock"), "w", encoding="ascii") as f:
        f.write("1\n")


def marker(shared_dir):
    try:
        with open(os.path.join(shared_dir, "signed-out-at"), encoding="ascii") as f:
            return int(f.read())
    except FileNotFoundError:
        return None


def write_marker(shared_dir, value):
    os.makedirs(shared_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(shared_dir, "signed-out-at"), "w", encoding="ascii") as f:
        f.write(f"{value}\n")


# -- the web platform's sign-in answers ----------------------------------------------------------

def session_reply(user_id="user-1", refresh_token=ROTATED, token="access-from-session"):
    return {"user": {"id": user_id, "name": "Test"}, "token": token, "refreshToken": refresh_token}


def answer_signin(platform, ticket=TICKET, session=None):
    """A platform that answers the ticket and the ticket exchange."""
    platform.rule("/api/sso/ticket", method="POST", json={"ticket": ticket})
    platform.rule("/api/sso/client-session", method="POST", json=session or session_reply())


def bodies(platform, path):
    return [json.loads(r["body"]) for r in platform.requests(path)]


def signin_calls(platform):
    """Every request of the sign-in web API, by path."""
    return [r["path"] for r in platform.requests() if r["path"].startswith("/api/")]

