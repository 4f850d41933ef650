"""The two sign-in flags with the default collection locked and the keyring's prompter on the
screen (session.sh --display): a locked entry is a secret-store failure at once, no unlock prompt is
asked for (one cut short would take gnome-keyring-daemon down with it), and the same daemon serves on."""
import os
import subprocess

from shared_entry import lock_default_collection, name_owner, store_entry

EXE = os.environ["KELMI_EXE"]
RECORD = '{"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789/+="}'
KEYRING = "org.freedesktop.secrets"
PROMPTER = "org.gnome.keyring.SystemPrompter"


def run(env, *args):
    return subprocess.run([EXE, *args], env=env, capture_output=True, text=True, timeout=30, check=False)


def test_a_locked_entry_reads_as_signed_out_and_the_keyring_lives_on(tmp_path):
    store_entry(RECORD)
    keyring = name_owner(KEYRING)
    assert keyring is not None, "the secret service has no owner on the session bus"
    lock_default_collection()
    env = dict(os.environ, KELMI_SIGNIN_DIR=str(tmp_path / "shared"))

    state = run(env, "--kelmi-signin-state")
    assert (state.returncode, state.stdout, state.stderr) == (0, "shared sign-in: signed out\n", "")
    signout = run(env, "--kelmi-signout")
    assert (signout.returncode, signout.stdout, signout.stderr) == (
        2, "", "shared sign-in: sign-out failed (no-vault)\n")
    assert not os.path.exists(tmp_path / "shared" / "signed-out-at")
    assert not os.path.exists(tmp_path / "shared" / "device.lock")

    assert name_owner(PROMPTER) is None, "an unlock prompt was asked for"
    assert name_owner(KEYRING) == keyring, "the keyring daemon is gone"
