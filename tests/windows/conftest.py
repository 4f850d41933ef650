"""Fixtures of the window tests: the program on a driver page, and its windows as X11 sees them."""
import re
import subprocess

import pytest

from kelmi_desktop import EVENT_WAIT, X11, wait_until
from page_driver import Driver, serve_driver

PANEL_HOST = "app.kelmi.test"
PANEL_PATH = "/app/notes-wiki"
PANEL_URL = "https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12"
SCREEN = (1280, 800)  # the Xvfb screen of the desktop session


class Main:
    """The program under test, its main window (X id) and the driver in its page."""

    def __init__(self, app, wid, page):
        self.app = app
        self.wid = wid
        self.page = page

    def open_window(self, path, host=PANEL_HOST, **args):
        """Runs kelmi_open_window from the main page on https://host/path; (ok, value)."""
        return self.page.invoke("kelmi_open_window", {"url": f"https://{host}{path}", **args})


def active_window():
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True,
                         timeout=EVENT_WAIT).stdout
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


def window_of(app, title_regex, timeout=EVENT_WAIT):
    return app.wait_window(name=title_regex, timeout=timeout)


def program_windows(app):
    return X11.visible_windows(pid=app.pid)


def inner_size(wid):
    geo = X11.geometry(wid)
    return geo["width"], geo["height"]


def frame_centre(wid):
    """The centre of the window with its frame, in screen coordinates."""
    geo = X11.geometry(wid)
    left, right, top, bottom = X11.frame_extents(wid) or (0, 0, 0, 0)
    return (geo["x"] - left + (geo["width"] + left + right) / 2,
            geo["y"] - top + (geo["height"] + top + bottom) / 2)


@pytest.fixture
def main(platform, launch):
    """The program on its panel page, with a driver page on every path of /app/ and /game/."""
    serve_driver(platform, "/app/*")
    serve_driver(platform, "/game/*")
    app = launch(env={"KELMI_SHARED_SIGNIN": "0"})
    wid = app.wait_window()
    page = Driver(platform, PANEL_HOST, PANEL_PATH)
    page.wait_ready()
    return Main(app, wid, page)


@pytest.fixture
def extra(main, platform):
    """Opens a further window from the main page and returns (X id, driver) once its page runs."""
    def open_extra(path, title, host=PANEL_HOST, **args):
        ok, value = main.open_window(path, host=host, title=title, **args)
        assert ok, value
        wid = window_of(main.app, "^" + re.escape(title) + "$")
        driver = Driver(platform, host, path)
        driver.wait_ready()
        return wid, driver
    return open_extra
