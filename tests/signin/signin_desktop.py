"""Helpers of the sign-in desktop tests: the shared record in gnome-keyring through secret-tool,
the shared directory, the two flags, and the web platform's sign-in answers. The tests drive the
program's pages with the harness's page_driver.
"""
import json
import os
import subprocess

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

