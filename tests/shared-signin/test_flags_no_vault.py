"""The two sign-in flags where the secret store cannot be used (session.sh with --no-keyring or
--stuck-keyring, or with no session bus)."""
import os
import subprocess

EXE = os.environ["KELMI_EXE"]


def run(tmp_path, *args):
    env = dict(os.environ, KELMI_SIGNIN_DIR=str(tmp_path / "shared"))
    return subprocess.run([EXE, *args], env=env, capture_output=True, text=True, timeout=30, check=False)


def test_the_state_reads_as_signed_out(tmp_path):
    done = run(tmp_path, "--kelmi-signin-state")
    assert (done.returncode, done.stdout, done.stderr) == (0, "shared sign-in: signed out\n", "")


def test_the_sign_out_fails_with_no_vault(tmp_path):
    done = run(tmp_path, "--kelmi-signout")
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "shared sign-in: sign-out failed (no-vault)\n")
    assert not os.path.exists(tmp_path / "shared" / "signed-out-at")
    assert not os.path.exists(tmp_path / "shared" / "device.lock")
