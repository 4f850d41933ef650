"""The signed-out watch in the real program: copies sharing one shared directory reset each other
after a sign-out everywhere (cookies cleared, start address loaded again), a copy does not reset
itself twice, a sign-out from before its start is not acted on, and the watcher thread ends with
the main window."""
import os
import subprocess
import time

import pytest

from kelmi_desktop import PANEL_URL, wait_until
from page_driver import Driver, serve_driver
from signin_desktop import (PANEL_HOST, FocusWatch, clear_record, flush_log, hold_lock, is_focused, refocus,
                            signout_flag, store_record, write_marker)

RESET_LINE = "[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
HERE_LINE = "[kelmi-signin] forget: this app clears its cookies now"
WATCHER = "kelmi-signout"


class Copy:
    """One running copy of the program on its own driver page, with a cookie from the platform."""

    def __init__(self, app, page, cookie):
        self.app = app
        self.page = page
        self.cookie = cookie
        self.wid = None

    def check_again(self, page=None):
        """One more signed-out check, by the focus handler (focus taken and given back); returns
        once its log line, if any, has been read."""
        page = page or self.page
        if self.wid is None:
            self.wid = self.app.wait_window()
        refocus(self.wid, page)
        flush_log(self.app, page)

    def resets(self):
        return self.app.stderr_lines().count(RESET_LINE)

    def requests(self, platform, since=0.0):
        """This copy's requests (its page and its step polls) that arrived after `since`."""
        mine = (self.page.path, "/__step" + self.page.path)
        return [r for r in platform.requests() if r["path"] in mine and r["time"] > since]


@pytest.fixture
def shared(tmp_path, platform):
    clear_record()
    platform.rule("/api/auth/logout", method="POST", json={})
    yield {"KELMI_SIGNIN_DIR": str(tmp_path / "shared")}
    clear_record()


@pytest.fixture
def start_copy(platform, launch, shared):
    def start(name, env=None):
        path = f"/app/{name}"
        cookie = f"sid={name}-session"
        # The first answer of the page sets a session cookie, as the platform does after sign-in.
        serve_driver(platform, path, headers={"Set-Cookie": f"{cookie}; Path=/; Secure; SameSite=Lax"}, times=1)
        serve_driver(platform, path)
        app = launch(f"https://{PANEL_HOST}{path}?copy=1", env={**shared, **(env or {})})
        page = Driver(platform, PANEL_HOST, path)
        page.wait_loads()
        app.wait_log("[kelmi-signin] start: own sign-in (no-record)")
        copy = Copy(app, page, cookie)
        # The cookie is there: the page's next requests carry it.
        wait_until(lambda: any(r["headers"].get("Cookie") == cookie for r in copy.requests(platform)),
                   what=f"a request of {name} with its cookie")
        return copy
    return start


def assert_reset(platform, copy, loads_before, url):
    """`copy` loaded `url` again without its cookie, and nothing it asked for from then on carried it."""
    reload = copy.page.wait_loads(count=loads_before + 1)[-1]
    assert reload["href"] == url
    assert reload["cookie"] == ""
    reloaded_at = platform.requests(copy.page.path)[loads_before]["time"]
    later = copy.requests(platform, since=reloaded_at - 1e-6)
    assert all("Cookie" not in r["headers"] for r in later), [r["headers"].get("Cookie") for r in later]


def test_forget_in_one_copy_resets_the_other(platform, start_copy):
    a = start_copy("a")
    b = start_copy("b")
    store_record()
    # By the watchers: no window gains the focus meanwhile, so no focus handler checks.
    with FocusWatch() as focus:
        assert a.page.invoke("kelmi_signin_forget") == (True, True)
        b.app.wait_log(RESET_LINE)
        assert_reset(platform, b, 1, f"https://{PANEL_HOST}/app/b?copy=1")
        # The copy that signed out is reset by its own watch too, on its start address.
        a.app.wait_log(RESET_LINE)
        assert_reset(platform, a, 1, f"https://{PANEL_HOST}/app/a?copy=1")
    assert focus.changes() == []

    # One sign-out, one reset each, also after another check.
    a.check_again()
    b.check_again()
    assert (a.resets(), b.resets()) == (1, 1)
    assert len(b.page.loads()) == 2


def test_forget_here_resets_its_own_window_once(platform, start_copy):
    here = start_copy("here")
    other = start_copy("other")
    store_record()
    panel = Driver(platform, PANEL_HOST, "/app/notes-wiki")
    serve_driver(platform, "/app/notes-wiki")
    here.page.send_invoke("kelmi_signin_forget_here")
    here.app.wait_log("[kelmi-signin] forget: record removed")
    here.app.wait_log(HERE_LINE)

    # The window shows the panel address (not its start address), without the cookie.
    reload = panel.wait_loads()[0]
    assert reload["href"] == PANEL_URL
    assert reload["cookie"] == ""
    assert all("Cookie" not in r["headers"] for r in platform.requests("/app/notes-wiki"))

    # The other copy is reset by its watch; this one's watch leaves it alone.
    other.app.wait_log(RESET_LINE)
    assert_reset(platform, other, 1, f"https://{PANEL_HOST}/app/other?copy=1")
    here.check_again(panel)
    assert here.resets() == 0
    assert here.app.stderr_lines().count(HERE_LINE) == 1
    assert len(panel.loads()) == 1


def test_a_signout_from_before_the_start_is_not_acted_on(platform, start_copy, shared):
    # Another app signed out a moment ago, before this copy started.
    write_marker(shared["KELMI_SIGNIN_DIR"], int(time.time() * 1000))
    copy = start_copy("late")
    copy.check_again()
    assert copy.resets() == 0
    assert len(copy.page.loads()) == 1

    # The sign-out flag run from a terminal resets it.
    out = signout_flag(shared)
    assert (out.returncode, out.stdout) == (0, "shared sign-in: signed out (no record)\n")
    copy.app.wait_log(RESET_LINE)
    assert_reset(platform, copy, 1, f"https://{PANEL_HOST}/app/late?copy=1")


def test_a_busy_handoff_still_takes_the_marker_at_start(platform, launch, shared):
    """The marker's value at start is taken as handled before the hand-off asks for the device
    lock, so also a start whose hand-off ends "busy" is not reset by a sign-out from before it."""
    shared_dir = shared["KELMI_SIGNIN_DIR"]
    before_start = int(time.time() * 1000)
    write_marker(shared_dir, before_start)
    hold_lock(shared_dir)
    serve_driver(platform, "/app/busy")
    app = launch(f"https://{PANEL_HOST}/app/busy", env=shared)
    copy = Copy(app, Driver(platform, PANEL_HOST, "/app/busy"), None)
    copy.page.wait_loads()
    app.wait_log("[kelmi-signin] start: own sign-in (busy)")
    copy.check_again()
    assert copy.resets() == 0
    assert len(copy.page.loads()) == 1

    # A sign-out after the start resets it.
    write_marker(shared_dir, before_start + 1)
    app.wait_log(RESET_LINE)
    copy.page.wait_loads(count=2)


def watcher_threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names.count(WATCHER)


def test_the_watcher_ends_when_the_main_window_closes(platform, start_copy):
    copy = start_copy("main")
    assert watcher_threads(copy.app.pid) == 1
    serve_driver(platform, "/app/extra")
    ok, value = copy.page.invoke("kelmi_open_window", {"url": f"https://{PANEL_HOST}/app/extra",
                                                      "label": "private-extra", "title": "Extra"})
    assert ok, value
    extra = Driver(platform, PANEL_HOST, "/app/extra")
    extra.wait_loads()

    copy.page.send_invoke("kelmi_window_ctl", {"op": "close"})
    # At its next check after the window went.
    wait_until(lambda: watcher_threads(copy.app.pid) == 0, what="the watcher thread to end")
    # The program lives on in its other window.
    assert copy.app.proc.poll() is None
    assert extra.run("return 1 + 1;")["value"] == 2


def test_switch_off_starts_no_watcher(platform, launch, shared):
    serve_driver(platform, "/app/*")
    app = launch(env={**shared, "KELMI_SHARED_SIGNIN": "0"})
    page = Driver(platform, PANEL_HOST, "/app/notes-wiki")
    page.wait_loads()
    assert watcher_threads(app.pid) == 0
    # Nor a focus handler: a sign-out and a focus gain change nothing.
    write_marker(shared["KELMI_SIGNIN_DIR"], int(time.time() * 1000) + 1000)
    refocus(app.wait_window(), page)
    # A line logged after the focus gain (forget_here resets even with the switch off): whatever
    # came before it has been read.
    page.send_invoke("kelmi_signin_forget_here")
    app.wait_log(HERE_LINE)
    assert RESET_LINE not in app.stderr_lines()


def test_focus_gained_checks_at_once(platform, start_copy, shared):
    """A focus gain checks without waiting for the watcher: each of four resets is there as soon as
    the window has the focus again (the watcher alone would seldom be this quick four times)."""
    copy = start_copy("focus")
    wid = copy.app.wait_window()
    for i in range(4):
        # The window loses the focus; a sign-out happens meanwhile; the window gets it back.
        subprocess.run(["xdotool", "windowminimize", str(wid)], check=True)
        wait_until(lambda: not is_focused(copy.page), what="the window to lose the focus")
        write_marker(shared["KELMI_SIGNIN_DIR"], int(time.time() * 1000) + i)
        subprocess.run(["xdotool", "windowactivate", str(wid)], check=True)
        wait_until(lambda: is_focused(copy.page), what="the window to have the focus again")
        flush_log(copy.app, copy.page)
        assert copy.resets() == i + 1, i
        copy.page.wait_loads(count=i + 2)
