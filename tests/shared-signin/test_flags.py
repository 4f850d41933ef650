"""The two sign-in flags, run as the real program, against gnome-keyring (session.sh) and the
HTTPS test platform (sandbox.sh). KELMI_EXE names the program, SIGNIN_LOCK_TOOL the lock helper."""
import os
import subprocess
import time

import pytest

from platform_client import Platform, start_server
from shared_entry import clear_entry, entry_text, store_entry

EXE = os.environ["KELMI_EXE"]
LOCK_TOOL = os.environ["SIGNIN_LOCK_TOOL"]
RECORD = '{"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789/+="}'

SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"
BUSY = "shared sign-in: sign-out failed (busy)\n"


@pytest.fixture(scope="module")
def platform():
    server = start_server()
    yield Platform()
    server.terminate()
    server.wait()


@pytest.fixture
def env(platform, tmp_path):
    platform.reset()
    platform.rule("/api/auth/logout", method="POST", json={})
    clear_entry()
    e = dict(os.environ, KELMI_SIGNIN_DIR=str(tmp_path / "shared"))
    e.pop("KELMI_SHARED_SIGNIN", None)
    yield e
    clear_entry()


def run(env, *args, argv0=None):
    return subprocess.run([argv0 or EXE, *args], executable=EXE, env=env, capture_output=True, text=True,
                          timeout=30, check=False)


def marker(env):
    with open(os.path.join(env["KELMI_SIGNIN_DIR"], "signed-out-at"), encoding="utf-8") as f:
        return int(f.read())


def logouts(platform):
    return [r["body"] for r in platform.requests("/api/auth/logout")]


@pytest.mark.parametrize("switch", [None, "0"])
@pytest.mark.parametrize("stored, line", [
    (None, SIGNED_OUT),
    (RECORD, SIGNED_IN),
    ('{"v":2,"user_id":"user-1","refresh_token":"refresh-0123456789"}', SIGNED_OUT),
    ("not json", SIGNED_OUT),
])
def test_state_line(env, platform, switch, stored, line):
    if switch is not None:
        env["KELMI_SHARED_SIGNIN"] = switch
    if stored is not None:
        store_entry(stored)
    done = run(env, "--kelmi-signin-state")
    assert (done.returncode, done.stdout, done.stderr) == (0, line, "")
    assert entry_text() == stored  # the state query changes nothing
    assert platform.requests() == []
    assert not os.path.exists(os.path.join(env["KELMI_SIGNIN_DIR"], "signed-out-at"))


@pytest.mark.parametrize("args", [
    ["--kelmi-signout", "--kelmi-signin-state"],
    ["--kelmi-signin-state", "--kelmi-signout"],
    ["https://app.kelmi.test/app/notes-wiki", "--kelmi-signout", "x", "--kelmi-signin-state"],
])
def test_the_state_flag_wins(env, platform, args):
    store_entry(RECORD)
    done = run(env, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, SIGNED_IN, "")
    assert entry_text() == RECORD
    assert logouts(platform) == []


def test_the_program_name_is_scanned_too(env):
    store_entry(RECORD)
    done = run(env, argv0="--kelmi-signin-state")
    assert (done.returncode, done.stdout, done.stderr) == (0, SIGNED_IN, "")


@pytest.mark.parametrize("switch", [None, "0"])
def test_sign_out_with_a_record(env, platform, switch):
    if switch is not None:
        env["KELMI_SHARED_SIGNIN"] = switch
    store_entry(RECORD)
    before = int(time.time() * 1000)
    done = run(env, "some-arg", "--kelmi-signout")
    assert (done.returncode, done.stdout, done.stderr) == (0, REMOVED, "")
    assert entry_text() is None
    assert logouts(platform) == ['{"everywhere":true,"refreshToken":"refresh-0123456789/+="}']
    request = platform.requests("/api/auth/logout")[0]
    assert request["host"] == "app.kelmi.test"
    assert request["headers"]["User-Agent"] == "KelmiDesktop-Signin/0.1.0"
    assert before <= marker(env) <= int(time.time() * 1000)
    assert not os.path.exists(os.path.join(env["KELMI_SIGNIN_DIR"], "device.lock"))


@pytest.mark.parametrize("stored", [None, '{"v":1,"user_id":"bad.id","refresh_token":"refresh-0123456789"}'])
def test_sign_out_without_a_record(env, platform, stored):
    if stored is not None:
        store_entry(stored)
    done = run(env, "--kelmi-signout")
    assert (done.returncode, done.stdout, done.stderr) == (0, NO_RECORD, "")
    assert entry_text() is None  # an entry that is no valid record goes too
    assert logouts(platform) == []
    assert marker(env) > 0


def test_the_marker_grows_with_every_sign_out(env):
    os.makedirs(env["KELMI_SIGNIN_DIR"])
    future = int(time.time() * 1000) + 3_600_000
    with open(os.path.join(env["KELMI_SIGNIN_DIR"], "signed-out-at"), "w", encoding="utf-8") as f:
        f.write(f"{future}\n")
    seen = []
    for _ in range(3):
        assert run(env, "--kelmi-signout").stdout == NO_RECORD
        seen.append(marker(env))
    assert seen == [future + 1, future + 2, future + 3]


def test_the_derived_shared_directory(env):
    # Without KELMI_SIGNIN_DIR: the private runtime directory and the name hashed from HOME.
    del env["KELMI_SIGNIN_DIR"]
    h = 0xcbf29ce484222325
    for b in env["HOME"].encode():
        h = ((h ^ b) * 0x100000001b3) % 2**64
    directory = os.path.join(env["XDG_RUNTIME_DIR"], "kelmi-signin-%08x" % (h & 0xffffffff))
    assert run(env, "--kelmi-signout").stdout == NO_RECORD
    with open(os.path.join(directory, "signed-out-at"), encoding="utf-8") as f:
        assert int(f.read()) > 0
    assert os.stat(directory).st_mode & 0o777 == 0o700


def test_a_lock_held_elsewhere_makes_the_sign_out_busy(env, platform):
    store_entry(RECORD)
    # Held until the sign-out has ended.
    holder = subprocess.Popen([LOCK_TOOL, "hold", env["KELMI_SIGNIN_DIR"]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        start = time.monotonic()
        done = run(env, "--kelmi-signout")
        waited = time.monotonic() - start
    finally:
        holder.stdin.close()
        holder.wait()
    assert (done.returncode, done.stdout, done.stderr) == (2, "", BUSY)
    assert 3.0 <= waited < 6.0  # the 3 s wait, not a web request's 8 s
    assert entry_text() == RECORD
    assert logouts(platform) == []
    assert not os.path.exists(os.path.join(env["KELMI_SIGNIN_DIR"], "signed-out-at"))
