"""kelmi_window_ctl on the real program's windows, as the window manager (openbox) sees them."""
import pytest

from conftest import SCREEN, active_window, frame_centre, inner_size
from kelmi_desktop import X11, wait_until, window_manager_paused

MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
FULLSCREEN = "_NET_WM_STATE_FULLSCREEN"


def ctl(driver, op, **size):
    return driver.invoke("kelmi_window_ctl", {"op": op, **size})


def ok(result):
    assert result == (True, None)


def wait_size(wid, size, what):
    wait_until(lambda: inner_size(wid) == size, what=lambda: f"{what}: {size} (now {inner_size(wid)})")


def make_fullscreen_and_maximized(main):
    ok(ctl(main.page, "maximize"))
    wait_until(lambda: MAXIMIZED <= X11.net_wm_state(main.wid), what="the main window maximized")
    ok(ctl(main.page, "fullscreen"))
    wait_until(lambda: FULLSCREEN in X11.net_wm_state(main.wid), what="the main window in full screen")
    wait_size(main.wid, SCREEN, "full screen")
    # The program itself has seen it too (the X server may tell the test first).
    wait_until(lambda: main.page.invoke("plugin:window|is_fullscreen") == (True, True),
               what="the program seeing full screen")
    # openbox keeps the maximized state under full screen without showing it: leaving full screen
    # alone would bring the maximized window back.


# The main window has a minimum size of 480 x 360 of its own, below which GTK never goes: 100 x 100
# asks for 320 x 240 (shown on a further window below) and ends at that minimum. openbox lets a
# client configure itself beyond the screen, so 7680 x 4320 is applied as asked.
SIZES_OF_MAIN = [
    ({"width": 800, "height": 600}, (800, 600)),
    ({"width": 10000, "height": 10000}, (7680, 4320)),
    ({"width": 100, "height": 100}, (480, 360)),
]


def size_from_fullscreen_and_maximized(main, size, want):
    make_fullscreen_and_maximized(main)
    ok(ctl(main.page, "size", **size))
    wait_until(lambda: not X11.net_wm_state(main.wid) & (MAXIMIZED | {FULLSCREEN}),
               what=f"full screen and maximized left after {size}")
    wait_size(main.wid, want, f"the size for {size}")


# The default size is the size of the screen here, which the window had in full screen: GTK sends
# no request for the size it asked for last, so the resize must reach the window manager anyway.
def test_size_without_a_size_from_fullscreen_is_the_default(main):
    for _ in range(3):
        ok(ctl(main.page, "size", width=800, height=600))
        wait_size(main.wid, (800, 600), "a normal window first")
        size_from_fullscreen_and_maximized(main, {}, (1280, 800))


def centred(wid):
    """Whether the window's frame is centred on the screen (openbox reserves no work area here)."""
    return all(abs(a - b) <= 1 for a, b in zip(frame_centre(wid), (SCREEN[0] // 2, SCREEN[1] // 2)))


def wait_centred(wid):
    wait_until(lambda: centred(wid), what=lambda: f"the window centred (centre now {frame_centre(wid)})")


def test_size_leaves_fullscreen_and_maximized_then_resizes_and_centres(main):
    for size, want in SIZES_OF_MAIN:
        size_from_fullscreen_and_maximized(main, size, want)
        assert main.page.invoke("plugin:window|is_fullscreen") == (True, False)
        assert main.page.invoke("plugin:window|is_maximized") == (True, False)
        if want == (480, 360):
            assert X11.normal_hints(main.wid)["minimum size"] == (480, 360)
        if want in ((800, 600), (480, 360)):
            # Centred with its frame, once the window manager has given the frame back; a size
            # below the minimum is centred as the size the window really gets.
            wait_centred(main.wid)


def test_size_centres_when_a_late_window_manager_answers(main):
    make_fullscreen_and_maximized(main)
    with window_manager_paused():
        # Nothing answers: the call ends when its waits give up.
        ok(main.page.invoke("kelmi_window_ctl", {"op": "size", "width": 800, "height": 600}, timeout=60))
    wait_until(lambda: not X11.net_wm_state(main.wid) & (MAXIMIZED | {FULLSCREEN}),
               what="full screen and maximized left")
    wait_size(main.wid, (800, 600), "the size")
    wait_centred(main.wid)


def test_size_centres_a_normal_window_with_its_frame(main):
    ok(ctl(main.page, "size", width=640, height=480))
    wait_size(main.wid, (640, 480), "a normal window first")
    ok(ctl(main.page, "size", width=800, height=600))
    wait_size(main.wid, (800, 600), "the new size")
    # openbox reserves no work area here: the centre of the screen.
    wait_centred(main.wid)

    ok(ctl(main.page, "size"))
    wait_size(main.wid, (1280, 800), "the default size")


@pytest.mark.parametrize("size,want", [
    ({"width": 100, "height": 100}, (320, 240)),
    ({"width": 100}, (320, 800)),
    ({"height": 100}, (1280, 240)),
    ({"width": 639.6, "height": 480.2}, (640, 480)),
])
def test_size_clamps_to_320_by_240_where_nothing_else_limits(extra, size, want):
    wid, page = extra("/game/sizes", "sizes", label="private-sizes")
    ok(ctl(page, "size", **size))
    wait_size(wid, want, "the clamped size")
    assert page.invoke("plugin:window|inner_size") == (True, {"width": want[0], "height": want[1]})


def test_frameless_then_framed(main):
    assert X11.frame_extents(main.wid)[2] > 0  # a title bar to begin with
    ok(ctl(main.page, "frameless"))
    wait_until(lambda: X11.frame_extents(main.wid) == (0, 0, 0, 0), what="no frame")
    assert main.page.invoke("plugin:window|is_decorated") == (True, False)

    ok(ctl(main.page, "framed"))
    wait_until(lambda: (X11.frame_extents(main.wid) or (0, 0, 0, 0))[2] > 0, what="the frame back")
    assert main.page.invoke("plugin:window|is_decorated") == (True, True)


def test_maximize_then_fullscreen(main):
    ok(ctl(main.page, "size", width=800, height=600))
    wait_size(main.wid, (800, 600), "a normal window first")

    ok(ctl(main.page, "maximize"))
    wait_until(lambda: MAXIMIZED <= X11.net_wm_state(main.wid), what="maximized")
    wait_until(lambda: inner_size(main.wid)[0] == SCREEN[0], what="the screen's width")
    geo = X11.geometry(main.wid)
    assert geo["y"] + geo["height"] == SCREEN[1]  # down to the bottom, under its title bar

    ok(ctl(main.page, "fullscreen"))
    wait_until(lambda: FULLSCREEN in X11.net_wm_state(main.wid), what="full screen")
    wait_until(lambda: X11.geometry(main.wid) == {"x": 0, "y": 0, "width": 1280, "height": 800},
               what="the whole screen")


def test_front_raises_and_focuses_the_caller(main, extra):
    other, _ = extra("/game/front", "other window", label="private-front")
    wait_until(lambda: active_window() == other, what="the new window active")

    ok(ctl(main.page, "front"))
    wait_until(lambda: active_window() == main.wid, what="the main window active again")

    # An iconified window comes back too.
    X11.change_state(main.wid, True, "_NET_WM_STATE_HIDDEN")
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" in X11.net_wm_state(main.wid), what="the main window iconified")
    ok(ctl(main.page, "front"))
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in X11.net_wm_state(main.wid), what="the window shown")
    wait_until(lambda: active_window() == main.wid, what="the main window active")


def test_close_ends_the_calling_window_only(main, extra):
    wid, page = extra("/game/close", "to close", label="private-close")
    page.send("await window.__KELMI_NATIVE__.invoke('kelmi_window_ctl', {op: 'close'});")
    wait_until(lambda: wid not in X11.visible_windows(pid=main.app.pid), what="the further window gone")
    assert main.app.proc.poll() is None
    assert main.page.invoke("plugin:window|is_visible") == (True, True)

    # The main window is the last one: closing it ends the program normally.
    main.page.send("await window.__KELMI_NATIVE__.invoke('kelmi_window_ctl', {op: 'close'});")
    assert main.app.wait_exit() == 0


UNKNOWN_OPS = ["SIZE", "Size", "Close", "", "size ", " front", "size\u0000", "unmaximize", "restore",
               "unfullscreen", "center", "show", "kelmi_window_ctl"]


def test_unknown_op_is_refused_and_changes_nothing(main):
    before = (X11.net_wm_state(main.wid), X11.geometry(main.wid), X11.frame_extents(main.wid))
    for op in UNKNOWN_OPS:
        assert ctl(main.page, op, width=400, height=300) == (False, "kelmi_window_ctl: unknown op"), repr(op)
    assert (X11.net_wm_state(main.wid), X11.geometry(main.wid), X11.frame_extents(main.wid)) == before
