"""Location and notification requests from pages, decided by the main webview's policy."""
from conftest import PANEL_HOST
from page_driver import Driver

# The page's view of a location request: "position" or the error code (1 permission denied,
# 2 position unavailable: allowed, but no location service runs in the test session).
LOCATE = """
return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
    () => resolve("position"), (e) => resolve(e.code), {timeout: 10000}));
"""
NOTIFY = "return await Notification.requestPermission();"
PERMISSION_DENIED = 1


def test_on_the_panel_host_location_is_allowed_and_notifications_denied(main):
    assert main.page.value(LOCATE) != PERMISSION_DENIED
    assert main.page.value(NOTIFY) == "denied"


def test_after_navigating_to_another_host_location_is_denied(main, platform):
    main.page.send('location.href = "https://other.test/app/notes-wiki";')
    elsewhere = Driver(platform, "other.test", "/app/notes-wiki")
    elsewhere.wait_ready()
    assert elsewhere.value(LOCATE) == PERMISSION_DENIED

    # Back on the panel host, allowed again: the host of the page at the time of the request counts.
    elsewhere.send(f'location.href = "https://{PANEL_HOST}/app/again";')
    again = Driver(platform, PANEL_HOST, "/app/again")
    again.wait_ready()
    assert again.value(LOCATE) != PERMISSION_DENIED


def test_a_further_window_keeps_the_engines_default(main, extra):
    # No handler of ours: the engine settles the request itself and, with no one to ask, denies it.
    _, page = extra("/game/policy", "policy", label="private-policy")
    assert page.value(LOCATE) == PERMISSION_DENIED
    assert page.value(NOTIFY) == "denied"
