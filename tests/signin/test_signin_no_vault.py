"""The app's sign-in with no secret service on the session bus at all (session.sh --no-keyring):
the hand-off falls back with "no-vault", the state reads as signed out, and every job fails with
"no-vault" without leaving the lock or a marker behind."""
import os

from kelmi_desktop import wait_until
from page_driver import Driver, serve_driver
from signin_desktop import PANEL_HOST, TICKET, answer_signin, signin_calls

RESET_LINE = "[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
HERE_LINE = "[kelmi-signin] forget: this app clears its cookies now"

# (command, arguments, log line, web calls made)
JOBS = [
    ("kelmi_signin_mint", {"access": "access-1"}, "mint: no-vault", ["/api/sso/ticket", "/api/sso/client-session"]),
    ("kelmi_signin_share", {"ticket": TICKET}, "adopt: no-vault", ["/api/sso/client-session"]),
    ("kelmi_signin_forget", {}, "forget: no-vault", []),
    ("kelmi_signin_forget_here", {}, "forget: no-vault", []),
]


def serve(platform):
    serve_driver(platform, "/app/*")
    answer_signin(platform)
    platform.rule("/api/auth/logout", method="POST", json={})
    platform.rule("/api/auth/refresh", method="POST", json={"token": "access-2", "refreshToken": "r" * 20})


def test_signin_without_a_secret_service(platform, launch, tmp_path):
    shared_dir = tmp_path / "shared"
    serve(platform)
    app = launch(env={"KELMI_SIGNIN_DIR": str(shared_dir)})
    page = Driver(platform, PANEL_HOST, "/app/notes-wiki")
    page.wait_loads()
    app.wait_log("[kelmi-signin] start: own sign-in (no-vault)")
    assert signin_calls(platform) == []

    assert page.invoke("kelmi_signin_state") == (True, {"signed_in": False})
    for command, args, line, calls in JOBS:
        platform.reset()
        serve(platform)
        logged = app.stderr_lines().count("[kelmi-signin] " + line)
        assert page.invoke(command, args) == (False, "no-vault"), command
        wait_until(lambda: app.stderr_lines().count("[kelmi-signin] " + line) == logged + 1,
                   what=f"the log line {line!r} of {command}")
        assert signin_calls(platform) == calls, command
    assert not os.path.exists(shared_dir / "device.lock")
    assert not os.path.exists(shared_dir / "signed-out-at")
    # The failed forget_here did not reset the window.
    lines = app.stderr_lines()
    assert HERE_LINE not in lines and RESET_LINE not in lines
