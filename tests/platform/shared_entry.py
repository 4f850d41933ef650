"""The shared sign-in entry (service test.kelmi.desktop.signin, user "shared") in the session's
secret service (session.sh's gnome-keyring), reached through secret-tool as another app's keyring
client would."""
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
