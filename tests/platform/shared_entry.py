"""The shared sign-in entry (service test.kelmi.desktop.signin, user "shared") in the session's
secret service (session.sh's gnome-keyring), reached through secret-tool as another app's keyring
client would; and the session bus's view of that secret service."""
import subprocess

from platform_client import EVENT_WAIT

SERVICE = "test.kelmi.desktop.signin"
_ENTRY = ("service", SERVICE, "username", "shared")


def secret_tool(*args, value=None):
    done = subprocess.run(["timeout", str(int(EVENT_WAIT)), "secret-tool", *args], input=value,
                          capture_output=True, text=True, check=False)
    if done.returncode == 124:  # no answer from the secret service: never read that as "no entry"
        raise RuntimeError(f"secret-tool {args[0]} got no answer within {EVENT_WAIT} s")
    return done


def store_entry(text):
    """Stores `text` as the entry's secret, as another app does."""
    assert secret_tool("store", "--label=another app", *_ENTRY, value=text).returncode == 0


def entry_text():
    """The entry's secret text, or None when there is no entry."""
    found = secret_tool("lookup", *_ENTRY)
    return found.stdout if found.returncode == 0 and found.stdout else None


def clear_entry():
    secret_tool("clear", *_ENTRY)


def _bus(*args):
    return subprocess.run(["timeout", "10", "dbus-send", "--session", "--print-reply", *args],
                          capture_output=True, text=True, check=False)


def lock_default_collection():
    """Locks the default collection, as the desktop does on request or after a while."""
    done = _bus("--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default")
    assert done.returncode == 0, done.stderr


def name_owner(name):
    """The unique bus name of the connection that owns `name`, or None."""
    done = _bus("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                "string:" + name)
    if done.returncode != 0:
        return None
    return done.stdout.split('"')[1]
