"""The start-up hand-off in the real program: a shared record in gnome-keyring is refreshed and turned
into a ticket, and the main window opens on the hand-off address; every failure falls back to the
start address and names its outcome in the log."""
import json
import statistics
import time

import pytest

from kelmi_desktop import PANEL_URL
from signin_desktop import (REFRESH, ROTATED, clear_record, hold_lock, signin_calls, store_record, stored_record,
                            stored_text, write_marker)

HANDOFF_LINE = "[kelmi-signin] start: shared session \u2192 ticket hand-off"
RESET_LINE = "[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
ACCESS = "access-after-refresh"
# A ticket with characters that must be percent-encoded in the address.
HANDOFF_TICKET = "tick+et=0123456789/abc"
HANDOFF_URL = ("https://app.kelmi.test/api/sso/session?ticket=tick%2Bet%3D0123456789%2Fabc"
               "&next=%2Fapp%2Fnotes-wiki%3Fstandalone%3D1%26sv%3D1.0.0.12")

# The hand-off page reports once its load has finished.
HANDOFF_PAGE = """<!doctype html><html><body><script>
window.addEventListener("load", () => fetch("/__report", {method: "POST", body: JSON.stringify({
  kind: "handoff", href: location.href,
  panel_url: typeof window.__KL_PANEL_URL === "string" ? window.__KL_PANEL_URL : null})}));
</script></body></html>"""
# The panel page, the same way.
PANEL_PAGE = HANDOFF_PAGE.replace('"handoff"', '"panel"')


@pytest.fixture
def shared(platform, tmp_path):
    clear_record()
    platform.page("/api/sso/session", HANDOFF_PAGE)
    platform.page("/app/notes-wiki", PANEL_PAGE)
    yield {"KELMI_SIGNIN_DIR": str(tmp_path / "shared")}
    clear_record()


def answer_refresh(platform, status=200, answer=None, delay_ms=0):
    platform.rule("/api/auth/refresh", method="POST", status=status, delay_ms=delay_ms,
                  json=answer if answer is not None else {"token": ACCESS, "refreshToken": ROTATED})


def answer_ticket(platform, status=200, answer=None, delay_ms=0):
    platform.rule("/api/sso/ticket", method="POST", status=status, delay_ms=delay_ms,
                  json=answer if answer is not None else {"ticket": HANDOFF_TICKET})


def page_report(platform, kind):
    return platform.wait_reports(lambda r: r.get("kind") == kind, timeout=30)[0]


def start_lines(app):
    return [line for line in app.stderr_lines() if line.startswith("[kelmi-signin] start:")]


def test_a_valid_record_opens_the_handoff_address(platform, launch, shared):
    stored_before = store_record(user_id="user-7", refresh_token=REFRESH)
    answer_refresh(platform)
    answer_ticket(platform)
    before = int(time.time() * 1000)
    app = launch(env=shared)

    page = page_report(platform, "handoff")
    assert page["href"] == HANDOFF_URL
    # The init script carries the start address, never the hand-off address.
    assert page["panel_url"] == PANEL_URL
    app.wait_log(HANDOFF_LINE)
    assert start_lines(app) == [HANDOFF_LINE]

    assert signin_calls(platform) == ["/api/auth/refresh", "/api/sso/ticket", "/api/sso/session"]
    assert json.loads(platform.requests("/api/auth/refresh")[0]["body"]) == {"refreshToken": REFRESH}
    assert platform.requests("/api/sso/ticket")[0]["headers"]["Authorization"] == "Bearer " + ACCESS

    record = stored_record()
    assert (record["user_id"], record["refresh_token"]) == ("user-7", ROTATED)
    assert record["updated_at"] >= before
    assert stored_text() != stored_before
    for secret in (REFRESH, ROTATED, ACCESS, HANDOFF_TICKET, "tick%2Bet"):
        assert secret not in app.stderr()


def test_a_reset_after_the_handoff_loads_the_start_address(platform, launch, shared):
    """The watch is given the start address, not the hand-off address: a sign-out elsewhere after
    a hand-off loads the panel, and the spent ticket is not asked for again."""
    store_record()
    answer_refresh(platform)
    answer_ticket(platform)
    app = launch(env=shared)
    page_report(platform, "handoff")
    app.wait_log(HANDOFF_LINE)

    write_marker(shared["KELMI_SIGNIN_DIR"], int(time.time() * 1000))
    app.wait_log(RESET_LINE)
    loads = platform.wait_reports(lambda r: r.get("kind") in ("handoff", "panel"), count=2, timeout=30)
    assert (loads[1]["kind"], loads[1]["href"]) == ("panel", PANEL_URL)
    assert len(platform.requests("/api/sso/session")) == 1


ROTATED_RECORD = ("user-1", ROTATED)
KEPT_RECORD = ("user-1", REFRESH)


# (id, record stored, refresh answer, ticket answer, outcome word, record afterwards, web calls)
FALLBACKS = [
    ("no-record", False, None, None, "no-record", None, []),
    ("refresh-401", True, (401, {"error": "expired"}), None, "refused", None, ["/api/auth/refresh"]),
    ("refresh-500", True, (500, {"token": ACCESS, "refreshToken": ROTATED}), None, "offline", KEPT_RECORD,
     ["/api/auth/refresh"]),
    ("refresh-no-token", True, (200, {"refreshToken": ROTATED}), None, "offline", KEPT_RECORD,
     ["/api/auth/refresh"]),
    ("rotated-too-short", True, (200, {"token": ACCESS, "refreshToken": "r" * 15}), None, "no-vault",
     KEPT_RECORD, ["/api/auth/refresh"]),
    ("ticket-503", True, (200, None), (503, {"ticket": HANDOFF_TICKET}), "offline", ROTATED_RECORD,
     ["/api/auth/refresh", "/api/sso/ticket"]),
    ("ticket-short", True, (200, None), (200, {"ticket": "t" * 15}), "offline", ROTATED_RECORD,
     ["/api/auth/refresh", "/api/sso/ticket"]),
    ("ticket-403", True, (200, None), (403, {}), "refused", None, ["/api/auth/refresh", "/api/sso/ticket"]),
]


@pytest.mark.parametrize("stored, refresh, ticket, word, after, calls",
                         [case[1:] for case in FALLBACKS], ids=[case[0] for case in FALLBACKS])
def test_a_failed_handoff_opens_the_start_address(platform, launch, shared, stored, refresh, ticket, word,
                                                   after, calls):
    if stored:
        store_record(user_id="user-1", refresh_token=REFRESH)
    if refresh:
        answer_refresh(platform, status=refresh[0], answer=refresh[1])
    if ticket:
        answer_ticket(platform, status=ticket[0], answer=ticket[1])
    app = launch(env=shared)

    page = page_report(platform, "panel")
    assert page["href"] == PANEL_URL
    assert page["panel_url"] == PANEL_URL
    line = f"[kelmi-signin] start: own sign-in ({word})"
    app.wait_log(line)
    assert start_lines(app) == [line]
    assert signin_calls(platform) == calls
    record = stored_record()
    assert (None if record is None else (record["user_id"], record["refresh_token"])) == after


def test_a_held_lock_is_busy_after_three_seconds(platform, launch, shared):
    kept = store_record()
    answer_refresh(platform)
    answer_ticket(platform)
    hold_lock(shared["KELMI_SIGNIN_DIR"])
    began = time.monotonic()
    app = launch(env=shared)
    page_report(platform, "panel")
    waited = time.monotonic() - began
    app.wait_log("[kelmi-signin] start: own sign-in (busy)")
    assert waited >= 3.0
    assert signin_calls(platform) == []
    assert stored_text() == kept


def test_handoff_costs_no_more_than_its_two_web_calls(platform, launch, shared):
    """Start-up to the hand-off page's load event, against a plain start-up to the panel's, with
    each web call held 300 ms by the server. Prints the figures (pytest -s)."""
    delay_ms = 300
    answer_refresh(platform, delay_ms=delay_ms)
    answer_ticket(platform, delay_ms=delay_ms)
    store_record()

    def timed(kind, env):
        before = len([r for r in platform.reports() if r.get("kind") == kind])
        began = time.monotonic()
        app = launch(env=env)
        _wait_count(platform, kind, before + 1)
        took = time.monotonic() - began
        app.stop()
        return took

    plain, handoff, calls = [], [], []
    timed("panel", {**shared, "KELMI_SHARED_SIGNIN": "0"})  # warms the caches; not counted
    for _ in range(3):
        plain.append(timed("panel", {**shared, "KELMI_SHARED_SIGNIN": "0"}))
        seen = len(platform.requests("/api/auth/refresh"))
        handoff.append(timed("handoff", shared))
        refresh = platform.requests("/api/auth/refresh")[seen]
        ticket = platform.requests("/api/sso/ticket")[seen]
        # From the refresh request's arrival to the end of the ticket request's answer.
        calls.append(ticket["time"] - refresh["time"] + delay_ms / 1000)

    plain_s, handoff_s, calls_s = (statistics.median(v) for v in (plain, handoff, calls))
    print(f"\nstart-up to load-finished: plain {plain_s:.3f} s, with hand-off {handoff_s:.3f} s "
          f"(difference {handoff_s - plain_s:.3f} s); the two web calls {calls_s:.3f} s; "
          f"left over {handoff_s - plain_s - calls_s:+.3f} s")
    # The lock and the three secret-store calls are all that may come on top, and they are quick;
    # the margin is for a loaded machine.
    assert handoff_s <= plain_s + calls_s + 1.0


def _wait_count(platform, kind, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        if len([r for r in platform.reports() if r.get("kind") == kind]) >= count:
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {kind} report")
        time.sleep(0.01)
