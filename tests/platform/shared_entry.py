"""The shared sign-in entry (service test.kelmi.desktop.signin, user "shared") in the session's
secret service (session.sh's gnome-keyring), reached through secret-tool as another app's keyring
client would; and the session bus's view of that secret service."""
import subprocess

import pytest

from platform_client import EVENT_WAIT

SERVICE = "test.kelmi.desktop.signin"
_ENTRY = ("service", SERVICE, "username", "shared")


def _bounded(what, *command, value=None):
    """Runs `command` with `value` on its standard input; fails the test when it gets no answer
    within EVENT_WAIT, which is never read as "no entry" or "no owner"."""
    done = subprocess.run(["timeout", str(int(EVENT_WAIT)), *command], input=value,
                          capture_output=True, text=True, check=False)
    if done.returncode == 124:
        pytest.fail(f"{what} got no answer within {EVENT_WAIT} s")
    return done


def secret_tool(*args, value=None):
    return _bounded(f"secret-tool {args[0]}", "secret-tool", *args, value=value)


def _said_nothing(done):
    """secret-tool's "not found" (of lookup and clear): status 1 and not a word."""
    return done.returncode == 1 and not done.stdout and not done.stderr


def store_entry(text):
    """Stores `text` as the entry's secret, as another app does."""
    assert secret_tool("store", "--label=another app", *_ENTRY, value=text).returncode == 0


def entry_text():
    """The entry's secret text, or None when there is no entry (or an empty one); any other outcome
    of secret-tool (no secret service, say) fails the test."""
    found = secret_tool("lookup", *_ENTRY)
    if found.returncode != 0 and not _said_nothing(found):
        pytest.fail(f"secret-tool lookup failed ({found.returncode}): {found.stderr}")
    return found.stdout or None


def clear_entry():
    done = secret_tool("clear", *_ENTRY)
    if done.returncode != 0 and not _said_nothing(done):
        pytest.fail(f"secret-tool clear failed ({done.returncode}): {done.stderr}")


def _bus(*args):
    return _bounded("dbus-send " + " ".join(args), "dbus-send", "--session", "--print-reply", *args)


def lock_default_collection():
    """Locks the default collection, as the desktop does on request or after a while."""
    done = _bus("--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default")
    assert done.returncode == 0, done.stderr


def name_owner(name):
    """The unique bus name of the connection that owns `name`, or None when none does; a bus that
    does not answer, or answers otherwise, fails the test."""
    done = _bus("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                "string:" + name)
    if done.returncode == 0:
        return done.stdout.split('"')[1]
    if "org.freedesktop.DBus.Error.NameHasNoOwner" in done.stderr:
        return None
    pytest.fail(f"GetNameOwner {name} failed ({done.returncode}): {done.stderr}")
