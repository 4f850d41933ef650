"""The page's sign-in commands in the real program: gnome-keyring holds the shared record, the test
platform answers the web calls, the page is a driver that calls the commands."""
import json
import os
import time

import pytest

from kelmi_desktop import PANEL_URL, wait_until
from page_driver import Driver, serve_driver
from signin_desktop import (PANEL_HOST, REFRESH, ROTATED, SIBLING_HOST, TICKET, answer_signin, bodies, clear_record,
                            hold_lock, marker, session_reply, signin_calls, state_flag, store_record, stored_record,
                            stored_text)

PANEL_PATH = "/app/notes-wiki"
SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"


class Program:
    def __init__(self, app, page, shared_dir, env):
        self.app = app
        self.page = page
        self.shared_dir = shared_dir
        self.env = env


@pytest.fixture
def start(platform, launch, tmp_path):
    """Starts the program on the driver page with no shared record, shared sign-in as `switch`."""
    clear_record()
    shared_dir = str(tmp_path / "shared")

    def go(switch=None, path=None):
        env = {"KELMI_SIGNIN_DIR": shared_dir}
        if switch is not None:
            env["KELMI_SHARED_SIGNIN"] = switch
        serve_driver(platform, "/app/*")
        app = launch(*([f"https://{PANEL_HOST}{path}"] if path else []), env=env)
        page = Driver(platform, PANEL_HOST, path or PANEL_PATH)
        page.wait_loads()
        app.wait_log("[kelmi-signin] start: ")
        return Program(app, page, shared_dir, env)

    yield go
    clear_record()


def reset_platform(platform):
    """Forgets the previous case's rules and requests; the driver page keeps running."""
    platform.reset()
    serve_driver(platform, "/app/*")


def no_secret_in(text):
    for secret in ("access-1", "access-from-session", REFRESH, ROTATED, TICKET):
        assert secret not in text


def test_mint_writes_the_shared_record(start, platform):
    p = start()
    answer_signin(platform)
    assert p.page.invoke("kelmi_signin_state") == (True, {"signed_in": False})

    before = int(time.time() * 1000)
    # A token with blanks around it is not blank: it is sent as the page gave it.
    assert p.page.invoke("kelmi_signin_mint", {"access": " access-1 "}) == (True, True)
    p.app.wait_log("[kelmi-signin] mint: shared record written")

    assert signin_calls(platform) == ["/api/sso/ticket", "/api/sso/client-session"]
    ticket_call = platform.requests("/api/sso/ticket")[0]
    assert ticket_call["headers"]["Authorization"].startswith("Bearer  access-1")
    assert json.loads(ticket_call["body"]) == {"panel": "zoka-desktop"}
    assert bodies(platform, "/api/sso/client-session") == [{"ticket": TICKET}]

    text = stored_text()
    record = json.loads(text)
    assert list(record) == ["v", "user_id", "refresh_token", "updated_at"]
    assert (record["v"], record["user_id"], record["refresh_token"]) == (1, "user-1", ROTATED)
    assert before <= record["updated_at"] <= int(time.time() * 1000)
    # The session's access token is never stored.
    assert "access-from-session" not in text

    assert state_flag(p.env) == SIGNED_IN
    assert p.page.invoke("kelmi_signin_state") == (True, {"signed_in": True})
    assert not os.path.exists(os.path.join(p.shared_dir, "device.lock"))
    no_secret_in(p.app.stderr())


def test_share_adopts_a_ticket_as_given(start, platform):
    p = start()
    answer_signin(platform, session=session_reply(user_id="user-2"))
    assert p.page.invoke("kelmi_signin_share", {"ticket": " shared-ticket-0123456789 "}) == (True, True)
    p.app.wait_log("[kelmi-signin] adopt: shared record written")
    # No ticket is minted: the one given is exchanged, blanks and all.
    assert signin_calls(platform) == ["/api/sso/client-session"]
    assert bodies(platform, "/api/sso/client-session") == [{"ticket": " shared-ticket-0123456789 "}]
    assert stored_record()["user_id"] == "user-2"
    assert state_flag(p.env) == SIGNED_IN


LONG_ID = "u" * 65

# (id, command, argument, rules, reply word, web calls made)
FAILURES = [
    ("blank-token", "kelmi_signin_mint", " \t\n ", [], "bad-token", []),
    ("ticket-401", "kelmi_signin_mint", "access-1", [("/api/sso/ticket", 401, {"error": "no"})], "refused",
     ["/api/sso/ticket"]),
    ("ticket-500", "kelmi_signin_mint", "access-1", [("/api/sso/ticket", 500, {"ticket": TICKET})],
     "unavailable", ["/api/sso/ticket"]),
    ("ticket-html", "kelmi_signin_mint", "access-1", [("/api/sso/ticket", 200, "<html>sign in</html>")],
     "bad-reply", ["/api/sso/ticket"]),
    ("session-403", "kelmi_signin_mint", "access-1",
     [("/api/sso/ticket", 200, {"ticket": TICKET}), ("/api/sso/client-session", 403, {})], "refused",
     ["/api/sso/ticket", "/api/sso/client-session"]),
    ("user-id-65", "kelmi_signin_mint", "access-1",
     [("/api/sso/ticket", 200, {"ticket": TICKET}),
      ("/api/sso/client-session", 200, session_reply(user_id=LONG_ID))], "no-vault",
     ["/api/sso/ticket", "/api/sso/client-session"]),
    ("refresh-15", "kelmi_signin_mint", "access-1",
     [("/api/sso/ticket", 200, {"ticket": TICKET}),
      ("/api/sso/client-session", 200, session_reply(refresh_token="r" * 15))], "no-vault",
     ["/api/sso/ticket", "/api/sso/client-session"]),
    ("blank-ticket", "kelmi_signin_share", "  ", [], "bad-ticket", []),
    ("share-401", "kelmi_signin_share", TICKET, [("/api/sso/client-session", 401, {})], "refused",
     ["/api/sso/client-session"]),
    ("share-500", "kelmi_signin_share", TICKET, [("/api/sso/client-session", 500, {})], "unavailable",
     ["/api/sso/client-session"]),
    ("share-html", "kelmi_signin_share", TICKET, [("/api/sso/client-session", 200, "<!doctype html><p>x")],
     "bad-reply", ["/api/sso/client-session"]),
    ("share-user-id-65", "kelmi_signin_share", TICKET,
     [("/api/sso/client-session", 200, session_reply(user_id=LONG_ID))], "no-vault", ["/api/sso/client-session"]),
]


def test_failed_mint_and_share_change_nothing(start, platform):
    p = start()
    kept = store_record(user_id="kept-user")
    for case, command, argument, rules, word, calls in FAILURES:
        reset_platform(platform)
        for path, status, answer in rules:
            if isinstance(answer, str):
                platform.rule(path, method="POST", status=status, body=answer)
            else:
                platform.rule(path, method="POST", status=status, json=answer)
        key = "access" if command == "kelmi_signin_mint" else "ticket"
        assert p.page.invoke(command, {key: argument}) == (False, word), case
        verb = "mint" if command == "kelmi_signin_mint" else "adopt"
        p.app.wait_log(f"[kelmi-signin] {verb}: {word}")
        assert signin_calls(platform) == calls, case
        assert stored_text() == kept, case
    assert state_flag(p.env) == SIGNED_IN
    no_secret_in(p.app.stderr())


def test_a_held_lock_is_busy_for_every_job(start, platform):
    p = start()
    kept = store_record()
    answer_signin(platform)
    platform.rule("/api/auth/logout", method="POST", json={})
    hold_lock(p.shared_dir)
    for command, args, line in [("kelmi_signin_mint", {"access": "access-1"}, "mint: busy"),
                                ("kelmi_signin_share", {"ticket": TICKET}, "adopt: busy"),
                                ("kelmi_signin_forget", {}, "forget: busy"),
                                ("kelmi_signin_forget_here", {}, "forget: busy")]:
        began = time.monotonic()
        assert p.page.invoke(command, args) == (False, "busy"), command
        waited = time.monotonic() - began
        assert 2.9 <= waited < 6, (command, waited)
        p.app.wait_log("[kelmi-signin] " + line)
    assert signin_calls(platform) == []
    assert stored_text() == kept
    assert marker(p.shared_dir) is None
    # The busy forget_here did not reset the page.
    assert "[kelmi-signin] forget: this app clears its cookies now" not in p.app.stderr_lines()
    assert len(p.page.loads()) == 1


def test_waiting_jobs_hold_up_no_window_command(start, platform):
    """Eight sign-in commands waiting on a held lock leave the task commands free: a window command
    called after them answers while every one of them still waits."""
    p = start()
    kept = store_record()
    hold_lock(p.shared_dir)
    out = p.page.value("""
      const native = window.__KELMI_NATIVE__;
      const calls = [["kelmi_signin_forget", {}], ["kelmi_signin_mint", {access: "access-1"}],
                     ["kelmi_signin_forget", {}], ["kelmi_signin_share", {ticket: "ticket-0123456789abcdef"}],
                     ["kelmi_signin_forget", {}], ["kelmi_signin_forget_here", {}],
                     ["kelmi_signin_forget", {}], ["kelmi_signin_mint", {access: "access-2"}]];
      let settled = 0;
      const waiting = calls.map(([command, args]) => native.invoke(command, args).then(
        (value) => { settled++; return {ok: true, value}; }, (error) => { settled++; return {ok: false, error}; }));
      await native.invoke("kelmi_window_ctl", {op: "front"});
      const settled_at_front = settled;
      return {settled_at_front, replies: await Promise.all(waiting)};
    """)
    assert out["settled_at_front"] == 0
    assert out["replies"] == [{"ok": False, "error": "busy"}] * 8
    for line, count in [("forget: busy", 5), ("mint: busy", 2), ("adopt: busy", 1)]:
        wait_until(lambda: p.app.stderr_lines().count("[kelmi-signin] " + line) == count,
                   what=f"{count} log lines {line!r}")
    assert stored_text() == kept
    assert signin_calls(platform) == []


def test_forget_signs_out_everywhere(start, platform):
    p = start()
    store_record()
    platform.rule("/api/auth/logout", method="POST", json={})
    assert p.page.invoke("kelmi_signin_forget") == (True, True)
    p.app.wait_log("[kelmi-signin] forget: record removed")
    assert [r["body"] for r in platform.requests("/api/auth/logout")] == [
        '{"everywhere":true,"refreshToken":"' + REFRESH + '"}']
    assert stored_text() is None
    assert state_flag(p.env) == SIGNED_OUT
    first = marker(p.shared_dir)
    assert first is not None
    # This app is reset by its own watch, not by the command.
    p.app.wait_log("[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall")
    p.page.wait_loads(count=2)

    # Nothing left: false, and still a new marker for the other apps.
    assert p.page.invoke("kelmi_signin_forget") == (True, False)
    p.app.wait_log("[kelmi-signin] forget: no record")
    assert marker(p.shared_dir) > first
    assert len(platform.requests("/api/auth/logout")) == 1


@pytest.mark.parametrize("switch", [None, "0"], ids=["switch-on", "switch-off"])
def test_a_foreign_page_gets_no(start, platform, switch):
    """The own-page check comes before the switch: a foreign page gets "no" also with shared
    sign-in off, where an own page would get false."""
    p = start(switch=switch)
    store_record()
    platform.rule("/api/auth/logout", method="POST", json={})
    answer_signin(platform)
    # The main window leaves the panel's host for the sibling service (admitted to the commands).
    p.page.run("setTimeout(() => { location.href = 'https://sibling.kelmi.test/app/foreign'; }, 100);")
    foreign = Driver(platform, SIBLING_HOST, "/app/foreign")
    foreign.wait_loads()
    for command, args in [("kelmi_signin_state", {}), ("kelmi_signin_mint", {"access": "access-1"}),
                          ("kelmi_signin_mint", {"access": " "}), ("kelmi_signin_share", {"ticket": TICKET}),
                          ("kelmi_signin_forget_here", {})]:
        assert foreign.invoke(command, args) == (False, "no"), command
    assert signin_calls(platform) == []
    assert stored_record()["refresh_token"] == REFRESH
    assert len(foreign.loads()) == 1
    assert "[kelmi-signin] forget: this app clears its cookies now" not in p.app.stderr_lines()
    # Forgetting asks no such question (and with the switch off does nothing).
    if switch is None:
        assert foreign.invoke("kelmi_signin_forget") == (True, True)
        assert stored_text() is None
    else:
        assert foreign.invoke("kelmi_signin_forget") == (True, False)
        assert stored_record()["refresh_token"] == REFRESH
        assert signin_calls(platform) == []


def test_switch_off_touches_no_shared_state(start, platform):
    p = start(switch="0", path="/app/started-here")
    p.app.wait_log("[kelmi-signin] start: off")
    kept = store_record()
    write_before = marker(p.shared_dir)
    assert p.page.invoke("kelmi_signin_state") == (True, {"signed_in": False})
    for command, args in [("kelmi_signin_mint", {"access": " "}), ("kelmi_signin_mint", {"access": "access-1"}),
                          ("kelmi_signin_share", {"ticket": ""}), ("kelmi_signin_forget", {})]:
        assert p.page.invoke(command, args) == (True, False), command
    assert signin_calls(platform) == []
    assert stored_text() == kept
    assert marker(p.shared_dir) == write_before

    # forget_here still resets the window, and loads the panel address, not the start address (so
    # the reply goes to a page that is being replaced).
    p.page.send_invoke("kelmi_signin_forget_here")
    p.app.wait_log("[kelmi-signin] forget: this app clears its cookies now")
    panel = Driver(platform, PANEL_HOST, PANEL_PATH)
    assert panel.wait_loads()[0]["href"] == PANEL_URL
    assert stored_text() == kept
    assert signin_calls(platform) == []
    assert not any("forget: no record" in line for line in p.app.stderr_lines())
    # The state flag does not consult the switch.
    assert state_flag(p.env) == SIGNED_IN
