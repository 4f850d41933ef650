"""The main window: maximised with its minimum size, its title by locale, the init script in the
main frame only, the sign-in start line and the default icon; what start-up does before the window:
the WebKit switches in the web process's environment, arguments that only look like the flags, and
the abort when there is no display."""
import os
import signal
import subprocess

import pytest

from kelmi_desktop import EVENT_WAIT, PANEL_URL, wait_until
from page_driver import Driver, serve_driver
from shared_entry import clear_entry, entry_text, store_entry

ENGLISH = "Notes & Wiki"
PERSIAN = ("\u06CC\u0627\u062F\u062F\u0627\u0634\u062A\u200C\u0647\u0627 \u0648 "
           "\u062F\u0627\u0646\u0634\u200C\u0646\u0627\u0645\u0647")
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
OFF = {"KELMI_SHARED_SIGNIN": "0"}


def load_report(platform, **match):
    return platform.wait_reports(
        lambda r: r.get("kind") == "load" and all(r.get(k) == v for k, v in match.items()))[0]


def test_opens_the_panel_maximised_and_keeps_its_minimum_size(platform, launch, x11):
    app = launch(env=OFF)
    report = load_report(platform)
    assert report["href"] == PANEL_URL
    wid = app.wait_window()
    assert x11.visible_windows(pid=app.pid) == [wid]  # the main window and no other

    # Under openbox a maximised window fills the screen below its title bar.
    seen = {}

    def maximised():
        seen.update(state=x11.net_wm_state(wid), extents=x11.frame_extents(wid), geometry=x11.geometry(wid))
        top = (seen["extents"] or (0, 0, 0, 0))[2]
        g = seen["geometry"]
        return (MAXIMIZED <= seen["state"] and top > 0
                and (g["x"], g["y"], g["width"], g["height"]) == (0, top, 1280, 800 - top))

    wait_until(maximised, what=lambda: f"a maximised window below its title bar, saw {seen}")

    assert x11.normal_hints(wid).get("minimum size") == (480, 360)

    # Unmaximised and asked for less than the minimum, the window stops at 480 x 360.
    x11.change_state(wid, False, *sorted(MAXIMIZED))
    wait_until(lambda: not (MAXIMIZED & x11.net_wm_state(wid)), what="the window to unmaximise")
    size = lambda: (x11.geometry(wid)["width"], x11.geometry(wid)["height"])  # noqa: E731
    subprocess.run(["xdotool", "windowsize", str(wid), "100", "100"], check=True, timeout=EVENT_WAIT)
    wait_until(lambda: size() == (480, 360), what=lambda: f"the window to stop at 480 x 360, saw {size()}")


def test_init_script_runs_in_the_main_frame_only(platform, launch):
    # The address is kept as given (upper-case host) while the page loads its parsed form.
    start = "https://App.Kelmi.Test/app/framed?x=1"
    platform.page("/app/framed", """<!doctype html><html><body>
<script>
fetch("/__report", {method: "POST", body: JSON.stringify({
  kind: "outer", top: window.top === window,
  panel_url: window.__KL_PANEL_URL === undefined ? null : window.__KL_PANEL_URL,
  boot_lang: window.__KL_BOOT_LANG === undefined ? null : window.__KL_BOOT_LANG})});
</script>
<iframe src="/app/inner"></iframe></body></html>""")
    launch(start, env={**OFF, "LANG": "fa_IR.UTF-8"})

    outer = platform.wait_reports(lambda r: r.get("kind") == "outer")[0]
    assert outer["top"] is True
    assert outer["panel_url"] == start
    assert outer["boot_lang"] == "fa"

    inner = load_report(platform, top=False)
    assert inner["href"] == "https://app.kelmi.test/app/inner"
    assert inner["panel_url"] is None
    assert inner["boot_lang"] is None


def test_default_start_has_the_panel_address_and_no_boot_language(platform, launch, x11):
    app = launch(env={**OFF, "LANG": "C.UTF-8"})
    report = load_report(platform)
    assert report["panel_url"] == PANEL_URL
    assert report["boot_lang"] == ""
    assert report["native"] == "object"
    wid = app.wait_window()
    assert x11.wm_class(wid)[0] == "test.kelmi.desktop.notes-wiki"


@pytest.mark.parametrize("env, title", [
    ({"LANG": "en_US.UTF-8"}, ENGLISH),
    ({"LANG": "fa_IR.UTF-8"}, PERSIAN),
    ({"LANG": "en_US.UTF-8", "LANGUAGE": "fa:en"}, PERSIAN),
    ({"LC_ALL": "C.UTF-8", "LANGUAGE": "fa"}, ENGLISH),
], ids=["english", "persian", "language-list", "c-locale"])
def test_title_follows_the_locale(platform, launch, x11, env, title):
    app = launch(env={**OFF, **env})
    wid = app.wait_window()
    wait_until(lambda: x11.title(wid) == title, what=f"the title {title!r}")


def test_start_logs_off_when_shared_signin_is_off(platform, launch):
    app = launch(env=OFF)
    load_report(platform)
    app.wait_log("[kelmi-signin] start: off")
    assert app.stderr_lines().count("[kelmi-signin] start: off") == 1


def test_window_shows_the_default_icon(platform, launch, x11):
    app = launch(env=OFF)
    wid = app.wait_window()
    wait_until(lambda: (32, 32) in x11.icon_sizes(wid), what="a 32 x 32 _NET_WM_ICON")
    pixels = x11.icon_pixels(wid, 32)  # ARGB
    alpha = [p >> 24 for p in pixels]
    assert [alpha[0], alpha[31], alpha[31 * 32], alpha[-1]] == [0, 0, 0, 0]
    assert alpha[16 * 32 + 16] == 255


def test_page_reads_the_application_name_and_version(platform, launch):
    platform.page("/app/about", """<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const ask = (key) => api.invoke(key).then((v) => v, (e) => "refused: " + e);
Promise.all(["plugin:app|name", "plugin:app|version"].map(ask)).then(([name, version]) =>
  fetch("/__report", {method: "POST", body: JSON.stringify({kind: "about", name, version})}));
</script></body></html>""")
    launch("https://app.kelmi.test/app/about", env=OFF)
    about = platform.wait_reports(lambda r: r.get("kind") == "about")[0]
    assert (about["name"], about["version"]) == ("Kelmi-notes-wiki", "1.0.0")


def web_process_environment(app):
    """The environment WebKit's web process (a child of the program) was started with."""
    def find():
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                name, _, rest = stat.partition("(")[2].rpartition(")")
                if name.startswith("WebKitWebProces") and int(rest.split()[1]) == app.pid:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        items = f.read().split(b"\0")
                    return dict(item.decode().split("=", 1) for item in items if b"=" in item)
            except (OSError, ValueError):
                continue
        return None
    return wait_until(find, what="WebKit's web process")


def test_webkit_switches_are_set_where_absent_for_the_web_process(platform, launch):
    # The harness starts the program without either switch: one stays absent, the other is empty.
    app = launch(env={**OFF, "WEBKIT_DISABLE_COMPOSITING_MODE": ""})
    load_report(platform)
    env = web_process_environment(app)
    assert env.get("WEBKIT_DISABLE_DMABUF_RENDERER") == "1"
    assert env.get("WEBKIT_DISABLE_COMPOSITING_MODE") == ""


def test_without_a_display_start_up_ends_with_the_reason_by_an_abort(launch):
    app = launch(env={**OFF, "DISPLAY": None, "WAYLAND_DISPLAY": None, "GDK_BACKEND": None})
    line = app.wait_log("error while running kelmi desktop shell")
    assert line == "error while running kelmi desktop shell: cannot open the display"
    assert app.wait_exit() == -signal.SIGABRT


RECORD = '{"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789","updated_at":1}'


@pytest.mark.parametrize("argument", ["--kelmi-signout=1", "--KELMI-SIGNOUT", "-kelmi-signout"])
def test_an_argument_that_only_looks_like_the_sign_out_flag_starts_the_window(platform, launch, tmp_path,
                                                                              argument):
    platform.rule("/api/auth/logout", method="POST", json={})
    store_entry(RECORD)
    try:
        shared = tmp_path / "shared"
        app = launch(argument, env={**OFF, "KELMI_SIGNIN_DIR": str(shared)})
        app.wait_window()
        assert load_report(platform)["href"] == PANEL_URL
        # Nothing was signed out, here or for the other apps.
        assert entry_text() == RECORD
        assert not (shared / "signed-out-at").exists()
        assert platform.requests("/api/auth/logout") == []
        assert app.stdout_lines() == []
    finally:
        clear_entry()


# The outcome of a location request in the page: 1 is "permission denied"; 2, "position
# unavailable", means allowed (no location service runs in the test session).
LOCATE = """
return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
    () => resolve("position"), (e) => resolve(e.code), {timeout: 10000}));
"""


def test_a_start_address_in_capitals_is_a_web_address(platform, launch):
    # Accepted from the command line (a scheme and a host have no case), so it is loaded, and the
    # permission policy is given its host.
    start = "HTTPS://APP.KELMI.TEST/app/q"
    serve_driver(platform, "/app/*")
    launch(start, env=OFF)
    page = Driver(platform, "app.kelmi.test", "/app/q")
    loaded = page.wait_ready()
    assert loaded["href"] == "https://app.kelmi.test/app/q"
    assert loaded["panel_url"] == start  # the init script keeps it as given
    assert page.value(LOCATE) == 2
