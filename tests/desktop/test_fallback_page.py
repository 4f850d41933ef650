"""The built-in page: a start address that is not a web address opens the embedded fallback page.
KELMI_EXE is the window-address probe, which runs the real setup with the address it is given."""
import json

import pytest

from kelmi_desktop import wait_until


def probe(launch, address):
    app = launch(address, env={"KELMI_SHARED_SIGNIN": "0"})
    status = app.wait_exit()
    lines = app.stdout_lines()
    assert status == 0 and lines, f"probe exited {status}:\n{app.stderr()}"
    return json.loads(lines[-1]), app


@pytest.mark.parametrize("address", ["notes", "", "file:///etc/hosts", "httpx:opaque"])
def test_a_start_address_that_is_not_a_web_address_shows_the_blank_page(launch, address):
    page, _ = probe(launch, address)
    assert page["href"] == "kelmi-app://localhost/index.html"
    assert page["bytes"] == 472
    assert page["title"] == ""
    assert page["text"] == ""
    assert page["elements"] == 3  # html, head, body: nothing else
    # Another path of the embedded directory finds nothing.
    assert page["other"] != "200"
    # The init script still carries the start address as it was given.
    assert page["panel_url"] == address


def test_an_http_address_that_does_not_parse_stops_start_up(launch):
    app = launch("http://exa mple/", env={"KELMI_SHARED_SIGNIN": "0"})
    status = app.wait_exit()
    assert status != 0
    assert "invalid start address" in app.stderr()
