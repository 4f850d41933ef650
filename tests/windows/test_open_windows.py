"""kelmi_open_window and kelmi_open_app_window in the real program."""
import os
import re

import pytest

from conftest import PANEL_HOST, PANEL_URL, SCREEN, active_window, inner_size, program_windows, window_of
from kelmi_desktop import EXE, X11, wait_until
from page_driver import Driver

PERSIAN_NAME = "\u06a9\u0644\u0645\u06cc"


def refused_by_capability(result):
    ok, text = result
    return not ok and "not allowed" in text


def test_a_further_window_by_default(main, platform):
    assert main.open_window("/game/default") == (True, None)

    wid = window_of(main.app, "^" + PERSIAN_NAME + "$")
    page = Driver(platform, PANEL_HOST, "/game/default")
    report = page.wait_ready()
    # The panel address as a page global, and no boot language.
    assert report["panel_url"] == PANEL_URL
    assert report["boot_lang"] is None
    assert report["href"] == "https://app.kelmi.test/game/default"

    wait_until(lambda: active_window() == wid, what="the new window focused")
    assert not X11.net_wm_state(wid) & {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
    assert X11.normal_hints(wid).get("minimum size", (0, 0)) == (0, 0)
    # 1280 x 800 is asked for; openbox fits a new window that is larger than the screen into it.
    left, right, top, bottom = X11.frame_extents(wid)
    assert inner_size(wid) == (min(1280, SCREEN[0] - left - right), min(800, SCREEN[1] - top - bottom))

    # "kelmi-game" is not a label the capability admits.
    assert refused_by_capability(page.invoke("kelmi_window_ctl", {"op": "size"}))
    assert refused_by_capability(page.invoke("kelmi_open_window", {"url": "https://app.kelmi.test/game/x"}))


@pytest.mark.parametrize("args,want", [
    ({"width": 100, "height": 100}, (480, 360)),
    ({"width": 1000, "height": 600}, (1000, 600)),
    ({"width": 479.6, "height": -1}, (480, 360)),
])
def test_size_title_and_an_admitted_label(main, extra, args, want):
    wid, page = extra("/game/sized", "Battle \u2014 1", label="private-sized", **args)
    assert inner_size(wid) == want
    assert X11.title(wid) == "Battle \u2014 1"
    # "private-*" windows may call commands.
    assert page.invoke("plugin:window|inner_size") == (True, {"width": want[0], "height": want[1]})


def test_an_empty_title_stays_empty(main, platform):
    assert main.open_window("/game/untitled", label="private-untitled", title="") == (True, None)
    page = Driver(platform, PANEL_HOST, "/game/untitled")
    page.wait_ready()
    assert page.invoke("plugin:window|title") == (True, "")


def test_an_open_label_brings_its_window_forward_unchanged(main, extra, platform):
    first, page = extra("/game/first", "First", label="private-x", width=800, height=600)
    assert main.page.invoke("kelmi_window_ctl", {"op": "front"}) == (True, None)
    wait_until(lambda: active_window() == main.wid, what="the main window active")
    windows = set(program_windows(main.app))

    assert main.open_window("/game/second", label="private-x", title="Second", width=1000, height=700) == \
        (True, None)
    wait_until(lambda: active_window() == first, what="the open window brought forward")
    assert set(program_windows(main.app)) == windows
    assert X11.title(first) == "First"
    assert inner_size(first) == (800, 600)
    assert platform.requests("/game/second") == []

    # "main" names the main window: it comes forward, nothing is loaded.
    assert page.invoke("kelmi_open_window", {"url": "https://app.kelmi.test/app/elsewhere", "label": "main"}) == \
        (True, None)
    wait_until(lambda: active_window() == main.wid, what="the main window brought forward")
    assert set(program_windows(main.app)) == windows
    assert platform.requests("/app/elsewhere") == []


def test_opens_of_one_label_at_once_make_one_window(main, platform):
    count = len(program_windows(main.app))
    # Sent together, so each call's task looks for the label while the others are still building.
    replies = main.page.value("""
const open = (n) => window.__KELMI_NATIVE__.invoke("kelmi_open_window",
    {url: "https://app.kelmi.test/game/together-" + n, label: "private-together", title: "together"})
  .then((value) => ({ok: true, value}), (error) => ({ok: false, error: String(error)}));
return await Promise.all([1, 2, 3, 4].map(open));""")
    assert replies == [{"ok": True, "value": None}] * 4

    window_of(main.app, "^together$")
    paths = [f"/game/together-{n}" for n in range(1, 5)]
    loaded = wait_until(lambda: [path for path in paths if platform.requests(path)], what="the window's page")
    assert len(loaded) == 1, loaded
    assert len(program_windows(main.app)) == count + 1


def test_labels_keep_48_allowed_characters(main, extra):
    long_label = "private" + "a" * 53  # 60 letters
    wid, _ = extra("/game/long", "long", label=long_label)
    count = len(program_windows(main.app))

    # Only the first 48 count: another label with the same 48 names the same window.
    assert main.open_window("/game/long2", label="private" + "a" * 41 + "-zzz!") == (True, None)
    wait_until(lambda: active_window() == wid, what="the same window brought forward")
    assert len(program_windows(main.app)) == count
    # One character fewer is another window.
    extra("/game/short", "short", label="private" + "a" * 40)
    assert len(program_windows(main.app)) == count + 1


def test_a_label_of_no_allowed_character_is_the_default(main, platform):
    assert main.open_window("/game/stars", label="***", title="stars") == (True, None)
    stars = window_of(main.app, "^stars$")
    page = Driver(platform, PANEL_HOST, "/game/stars")
    page.wait_ready()
    assert refused_by_capability(page.invoke("plugin:window|title"))

    assert main.page.invoke("kelmi_window_ctl", {"op": "front"}) == (True, None)
    wait_until(lambda: active_window() == main.wid, what="the main window active")
    count = len(program_windows(main.app))
    assert main.open_window("/game/other") == (True, None)  # no label: "kelmi-game" as well
    wait_until(lambda: active_window() == stars, what="the same window brought forward")
    assert len(program_windows(main.app)) == count


ADDRESSES = [
    ("http://app.kelmi.test/game/x", "foreign host refused"),
    ("https://other.test/game/x", "foreign host refused"),
    ("https://sibling.kelmi.test/game/x", "foreign host refused"),
    ("https://x.app.kelmi.test/game/x", "foreign host refused"),
    ("file:///game/x", "foreign host refused"),
    ("not an address", "bad address"),
    ("", "bad address"),
]


def test_open_window_refuses_other_schemes_and_hosts(main, platform):
    count = len(program_windows(main.app))
    for url, text in ADDRESSES:
        got = main.page.invoke("kelmi_open_window", {"url": url, "label": "private-refused"})
        assert got == (False, "kelmi_open_window: " + text), url
    assert len(program_windows(main.app)) == count

    # Another port and path of the panel's host are fine.
    assert main.page.invoke("kelmi_open_window", {"url": "https://app.kelmi.test:8443/game/port",
                                                  "title": "port"}) == (True, None)
    window_of(main.app, "^port$")
    report = Driver(platform, PANEL_HOST, "/game/port").wait_ready()
    assert report["href"] == "https://app.kelmi.test:8443/game/port"


def program_children(app):
    """Child processes of `app` that run this program (not WebKit's helper processes)."""
    exe = os.path.realpath(EXE)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat.rpartition(")")[2].split()[1])
            if ppid == app.pid and os.path.realpath(f"/proc/{entry}/exe") == exe:
                found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except OSError:
        return None


def test_open_app_window_starts_the_program_on_the_normalised_address(main, platform):
    assert main.page.invoke("kelmi_open_app_window", {"url": "HTTPS://APP.Kelmi.TEST/game/second"}) == \
        (True, None)

    child = wait_until(lambda: program_children(main.app), what="a second process of the program")[0]
    with open(f"/proc/{child}/cmdline", "rb") as f:
        argv = f.read().split(b"\0")[:-1]
    assert argv == [os.path.realpath(EXE).encode(), b"https://app.kelmi.test/game/second"]
    assert os.readlink(f"/proc/{child}/cwd") == os.readlink(f"/proc/{main.app.pid}/cwd")

    # Its own main window reports the address it was started on; the start address is kept as
    # given, so the page global shows that the argument already was the normalised form.
    report = Driver(platform, PANEL_HOST, "/game/second").wait_ready()
    assert report["href"] == "https://app.kelmi.test/game/second"
    assert report["panel_url"] == "https://app.kelmi.test/game/second"
    # Environment and standard error are inherited: the child's own "start: off" (shared sign-in
    # is off in this session) arrives on the first program's standard error.
    wait_until(lambda: main.app.stderr_lines().count("[kelmi-signin] start: off") == 2,
               what="the second process's log line")

    # When it ends, the first program reaps it.
    os.kill(child, 15)
    wait_until(lambda: process_state(child) is None,
               what=lambda: f"the second process reaped (state {process_state(child)})")
    assert main.app.proc.poll() is None


def test_open_app_window_refuses_other_schemes_and_hosts(main):
    for url, text in ADDRESSES:
        assert main.page.invoke("kelmi_open_app_window", {"url": url}) == (False, text), url
    assert program_children(main.app) == []
