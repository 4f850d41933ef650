"""Helpers of the sign-in desktop tests: the shared record in gnome-keyring through secret-tool,
the shared directory, the two flags, the web platform's sign-in answers, the events a test waits
for instead of a pause (a signed-out check by the focus handler, the log read up to now, a new load
of a page), and a record of the focus moves. The tests drive the program's pages with the
harness's page_driver.
"""
import itertools
import json
import os
import subprocess
import threading

import pytest

from kelmi_desktop import wait_until
from platform_client import EVENT_WAIT
from shared_entry import clear_entry, entry_text, store_entry

PANEL_HOST = "app.kelmi.test"
SIBLING_HOST = "sibling.kelmi.test"
TICKET = "ticket-0123456789abcdef"
REFRESH = "refresh-0123456789/+="
ROTATED = "rotated-9876543210/+="


# -- the shared record in the secret store -------------------------------------------------------

def store_record(user_id="user-1", refresh_token=REFRESH, updated_at=1):
    text = json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at},
                      separators=(",", ":"))
    store_entry(text)
    return text


stored_text = entry_text  # the secret text of the shared entry, or None
clear_record = clear_entry


def stored_record():
    text = stored_text()
    return json.loads(text) if text is not None else None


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



# -- events to wait for instead of a pause ---------------------------------------------------------

BAD_TOKEN_LINE = "[kelmi-signin] mint: bad-token"


_anew = itertools.count(1)


def invoke_anew(page, command, args=None, attempts=4):
    """(ok, value) of a page command, sent again each time the page loads anew before it answers:
    a reset replaces the page, and a step that the old page took just before it went is never
    answered. A page runs the command once however many of the sendings reach it (a later one
    answers "skipped" and is not taken for the answer)."""
    key = f"__kelmiAnew{next(_anew)}"
    skipped = f"skipped {key}"
    code = (f"if (window.{key}) return {json.dumps(skipped)}; window.{key} = true;\n"
            f"return await window.__KELMI_NATIVE__.invoke({json.dumps(command)}, {json.dumps(args or {})});")
    tokens = []
    for _ in range(attempts):
        loads = len(page.loads())
        tokens.append(page.send(code))

        def answered_or_loaded():
            for r in page.platform.reports():
                if r.get("kind") == "step" and r.get("token") in tokens and r.get("value") != skipped:
                    return ("answered", r)
            return ("loaded", None) if len(page.loads()) > loads else None

        what, report = wait_until(answered_or_loaded, what=f"an answer to {command} or a new load of the page")
        if what == "answered":
            return (True, report["value"]) if report["ok"] else (False, report["error"])
    pytest.fail(f"no answer to {command} in {attempts} loads of the page")


def flush_log(app, page):
    """Has the program write one more line to standard error (a blank access token is refused with a
    log line before anything is touched) and waits until that line is read: every line the program
    wrote before it is then in app.stderr_lines(). `page` is an own page, shared sign-in on."""
    before = app.stderr_lines().count(BAD_TOKEN_LINE)
    assert invoke_anew(page, "kelmi_signin_mint", {"access": " "}) == (False, "bad-token")
    wait_until(lambda: app.stderr_lines().count(BAD_TOKEN_LINE) > before,
               what="the log line of a refused blank token")


def is_focused(page):
    ok, value = invoke_anew(page, "plugin:window|is_focused")
    assert ok, value
    return value


def refocus(wid, page):
    """Takes the focus from the window `wid` (whose page is `page`) and gives it back. Returns once
    GTK has marked the window active again, which it does after the window's own focus handlers
    ran: the signed-out check of the focus handler is then done."""
    subprocess.run(["xdotool", "windowminimize", str(wid)], check=True)
    wait_until(lambda: not is_focused(page), what="the window to lose the focus")
    subprocess.run(["xdotool", "windowactivate", str(wid)], check=True)
    wait_until(lambda: is_focused(page), what="the window to have the focus again")


class FocusWatch:
    """A `with` block that records every value the root window's _NET_ACTIVE_WINDOW takes meanwhile
    (xprop -spy): the window manager names there the window it gives the focus to, so a window
    gains or loses the focus only with a change there. `changes()`: the values after the first."""

    def __enter__(self):
        self._values = []
        self._proc = subprocess.Popen(["xprop", "-root", "-spy", "_NET_ACTIVE_WINDOW"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_until(lambda: self._values, what="the first value of _NET_ACTIVE_WINDOW")
        return self

    def _read(self):
        for line in self._proc.stdout:
            self._values.append(line.strip())

    def changes(self):
        values = list(self._values)
        return [v for before, v in zip(values, values[1:]) if v != before]

    def __exit__(self, *exc):
        self._proc.terminate()
        self._proc.wait(EVENT_WAIT)
        self._reader.join(EVENT_WAIT)
        return False
