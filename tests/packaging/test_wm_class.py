"""The running program's windows carry the WM_CLASS that its desktop entry names, so a launcher
or task bar groups them under the entry (run by the desktop harness, under Xvfb with openbox)."""
import os

from conftest import desktop_entry

ENTRY = os.environ.get("KELMI_DESKTOP_ENTRY", "")


def test_main_window_class_is_the_startup_wm_class(platform, launch, x11, identifier):
    entry = desktop_entry(ENTRY)
    assert entry["StartupWMClass"] == identifier
    app = launch(env={"KELMI_SHARED_SIGNIN": "0"})
    wid = app.wait_window()
    # (instance, class): both are the identifier; StartupWMClass is matched against the class.
    assert x11.wm_class(wid) == (identifier, entry["StartupWMClass"])
