"""The self-update as the page drives it: the real program, the page calling the three commands,
progress events received by the page, and the exit after an installer started."""
import json
import sys
import time
from pathlib import Path

import pytest
from kelmi_desktop import wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "speech"))
from recorder import Recorders  # noqa: E402

PANEL_PATH = "/app/notes-wiki"

# The page runs `steps` (a list of [command, args]) one after another, collecting every reply
# (with the wall-clock time in ms at which its call was made) and every progress event, and
# reports them all once `events` progress events have come. With `later`, it reports again
# ("later") once that many ms have passed since its last call, with a reply of the program then.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Update test</title></head><body><script>
(async function () {
  const native = window.__KELMI_NATIVE__;
  const steps = %(steps)s;
  const want = %(events)d;
  const later = %(later)d;
  const report = (body) => fetch("/__report", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  const events = [];
  await native.listen("kelmi://update-progress", (e) => {
    events.push({keys: Object.keys(e.payload), payload: e.payload});
  });
  const replies = [];
  let last = 0;
  for (const [command, args] of steps) {
    last = Date.now();
    try {
      replies.push({ok: true, value: await native.invoke(command, args), called: last});
    } catch (e) {
      replies.push({ok: false, error: String(e), called: last});
    }
  }
  while (events.length < want) await new Promise((r) => setTimeout(r, 20));
  await report({kind: "update", replies: replies, events: events});
  if (later > 0) {
    while (Date.now() < last + later) await new Promise((r) => setTimeout(r, 50));
    await report({kind: "later", version: await native.invoke("plugin:app|version", {})});
  }
})();
</script></body></html>
"""


def page(steps, events=0, later=0):
    return PAGE % {"steps": json.dumps(steps), "events": events, "later": later}


def answers(report):
    return [{k: v for k, v in reply.items() if k != "called"} for reply in report["replies"]]


@pytest.fixture
def tmp(tmp_path):
    (tmp_path / "tmp").mkdir()
    return tmp_path


def start(launch, platform, tmp, steps, events=0, later=0, stand_ins=("xdg-open",)):
    recorders = Recorders(tmp, *stand_ins)
    platform.page(PANEL_PATH, page(steps, events, later))
    app = launch(env={"TMPDIR": str(tmp / "tmp"), "KELMI_SHARED_SIGNIN": "0", **recorders.env()})
    report = platform.wait_reports(lambda r: r.get("kind") == "update", timeout=60)[0]
    return app, recorders, report


def test_download_with_progress_then_install_and_exit(launch, platform, tmp):
    steps = [
        ["kelmi_update_chunk", {"data": "QUJD"}],
        ["kelmi_update_begin", {"filename": "../../evil/Kelmi Setup 1.0.deb", "total": 8}],
        ["kelmi_update_chunk", {"data": "QUJD"}],
        ["kelmi_update_chunk", {"data": "REVG\nR0g="}],
        ["kelmi_update_install", {}],
    ]
    app, recorders, report = start(launch, platform, tmp, steps, events=2)
    path = str(tmp / "tmp" / "kelmi-update" / "KelmiSetup1.0.deb")
    assert answers(report) == [
        {"ok": False, "error": "no download in progress"},
        {"ok": True, "value": path},
        {"ok": True, "value": 3},
        {"ok": True, "value": 8},
        {"ok": True, "value": path},
    ]
    assert [e["payload"] for e in report["events"]] == [
        {"received": 3, "total": 8, "percent": 38},
        {"received": 8, "total": 8, "percent": 100},
    ]
    assert (tmp / "tmp" / "kelmi-update" / "KelmiSetup1.0.deb").read_bytes() == b"ABCDEFGH"
    assert recorders.wait_runs(1) == [("xdg-open", [path])]
    assert app.wait_exit(timeout=60) == 0
    # The exit comes 0.9 s after the install's reply, so at least that long after its call.
    elapsed = time.time() - report["replies"][-1]["called"] / 1000
    assert elapsed >= 0.9, elapsed


def test_progress_payload_keeps_its_key_order(launch, platform, tmp):
    steps = [["kelmi_update_begin", {"filename": "k.deb", "total": 40}],
             ["kelmi_update_chunk", {"data": "MDEyMzQ1Njc4OQ=="}]]
    _, _, report = start(launch, platform, tmp, steps, events=1)
    assert report["events"][0]["keys"] == ["received", "total", "percent"]


def test_failed_installs_leave_the_program_running(launch, platform, tmp):
    steps = [
        ["kelmi_update_begin", {"filename": "Setup.exe", "total": 12}],
        ["kelmi_update_chunk", {"data": "MDEyMzQ1Njc4OQ=="}],
        ["kelmi_update_install", {}],
        ["kelmi_update_begin", {"filename": "Setup.exe"}],
        ["kelmi_update_chunk", {"data": "MDEyMzQ1Njc4OQ=="}],
        ["kelmi_update_install", {}],
        ["kelmi_update_chunk", {"data": "QUJD!"}],
        ["kelmi_update_begin", {"filename": "a.tar.gz"}],
    ]
    # The page reports again 1.5 s after its last call: long after an exit would have come. A fixed
    # while, as a program that sets off no exit shows no event for it; a busy machine can only make
    # the check pass late, never fail. Ending with an install that starts and timing its exit does
    # not do instead: the exit a failed install set off would come first, within that exit's 0.9 s.
    app, recorders, report = start(launch, platform, tmp, steps, events=2, later=1500)
    assert [r.get("error", r.get("value")) for r in report["replies"]] == [
        str(tmp / "tmp" / "kelmi-update" / "Setup.exe"),
        10,
        "size mismatch",
        str(tmp / "tmp" / "kelmi-update" / "Setup.exe"),
        10,
        "Failed to start installer: Permission denied",
        "bad base64",
        "unsupported installer kind",
    ]
    assert [e["payload"]["percent"] for e in report["events"]] == [83, -1]
    def later_or_ended():
        return app.proc.poll() is not None or [r for r in platform.reports() if r.get("kind") == "later"]
    wait_until(later_or_ended, 60, "the later report or the program's end")
    assert app.proc.poll() is None, "the program ended after a failed install"
    assert recorders.runs() == []


def test_folder_of_another_user_gives_way_to_our_own(launch, platform, tmp):
    import os
    if os.geteuid() != 0:
        pytest.skip("needs root to give the folder away")
    theirs = tmp / "tmp" / "kelmi-update"
    theirs.mkdir()
    theirs.chmod(0o777)
    os.chown(theirs, 65534, 65534)
    steps = [["kelmi_update_begin", {"filename": "kelmi.deb"}], ["kelmi_update_chunk", {"data": "QUJD"}]]
    _, _, report = start(launch, platform, tmp, steps, events=1)
    ours = tmp / "tmp" / f"kelmi-update-{os.geteuid()}"
    assert answers(report) == [{"ok": True, "value": str(ours / "kelmi.deb")}, {"ok": True, "value": 3}]
    assert (ours / "kelmi.deb").read_bytes() == b"ABC"
    assert list(theirs.iterdir()) == []


def test_temporary_directory_that_others_can_change_is_refused(launch, platform, tmp):
    (tmp / "tmp").chmod(0o777)
    steps = [["kelmi_update_begin", {"filename": "kelmi.deb"}]]
    _, _, report = start(launch, platform, tmp, steps)
    folder = tmp / "tmp" / "kelmi-update"
    assert answers(report) == [
        {"ok": False, "error": f"update folder is in a directory that other users can change: {folder}"}]
    assert list((tmp / "tmp").iterdir()) == []
