"""Speech as the page drives it: the real program, the page calling the three commands, and a
recorder standing in for spd-say (and which) first on PATH."""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from recorder import Recorders  # noqa: E402

PANEL_PATH = "/app/notes-wiki"

# The page runs `steps` ([command, args], or "wait": until GET /go answers 200) in order and
# reports the replies: "first" after the steps before a wait, "done" at the end.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Speech test</title></head><body><script>
(async function () {
  const native = window.__KELMI_NATIVE__;
  const report = (kind, replies) => fetch("/__report", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({kind, replies})});
  let replies = [];
  for (const step of %(steps)s) {
    if (step === "wait") {
      await report("first", replies);
      replies = [];
      while ((await fetch("/go")).status !== 200) await new Promise((r) => setTimeout(r, 50));
      continue;
    }
    try {
      replies.push({ok: true, value: await native.invoke(step[0], step[1])});
    } catch (e) {
      replies.push({ok: false, error: String(e)});
    }
  }
  await report("done", replies);
})();
</script></body></html>
"""

WHICH = ("which", ["spd-say"])
CANCEL = ("spd-say", ["-C"])


def start(launch, platform, tmp_path, steps, stand_ins):
    recorders = Recorders(tmp_path, *stand_ins)
    platform.page(PANEL_PATH, PAGE % {"steps": json.dumps(steps)})
    app = launch(env={"KELMI_SHARED_SIGNIN": "0", **recorders.env()})
    return app, recorders


def done(platform, kind="done"):
    return platform.wait_reports(lambda r: r.get("kind") == kind, timeout=60)[0]["replies"]


def test_speak_and_stop_through_spd_say(launch, platform, tmp_path):
    steps = [
        ["tts_available", {}],
        ["tts_speak", {"text": "Hello there", "lang": "fa-IR", "rate": 1.5}],
        ["tts_speak", {"text": "-e", "rate": 3}],
        ["tts_speak", {"text": " \n\u00a0"}],
        ["tts_stop", {}],
        ["tts_speak", {"text": "x", "rate": "fast"}],
    ]
    _, recorders = start(launch, platform, tmp_path, steps, ("which", "spd-say"))
    replies = done(platform)
    assert replies[:5] == [{"ok": True, "value": True}] + [{"ok": True, "value": None}] * 4
    assert not replies[5]["ok"]  # a rate that is no number is refused before anything runs
    # The speaking runs are not waited for, so they may record after the next call's first run.
    assert sorted(recorders.wait_runs(10)) == sorted([
        WHICH,
        WHICH, CANCEL, ("spd-say", ["-r", "50", "-l", "fa", "--", "Hello there"]),
        WHICH, CANCEL, ("spd-say", ["-r", "100", "--", "-e"]),
        WHICH,
        WHICH, CANCEL,
    ])


def test_spd_say_installed_after_the_first_probe(launch, platform, tmp_path):
    steps = [
        ["tts_available", {}],
        ["tts_speak", {"text": "words"}],
        ["tts_stop", {}],
        "wait",
        ["tts_available", {}],
        ["tts_speak", {"text": "words"}],
    ]
    _, recorders = start(launch, platform, tmp_path, steps, ("which",))
    assert done(platform, "first") == [
        {"ok": True, "value": False},
        {"ok": False, "error": "no tts backend"},
        {"ok": True, "value": None},
    ]
    assert recorders.runs() == [WHICH, WHICH, WHICH]  # stop ran only `which`
    recorders.add("spd-say")
    platform.rule("/go", method="GET", body="go")
    assert done(platform) == [{"ok": True, "value": False}, {"ok": True, "value": None}]
    assert recorders.wait_runs(6)[3:] == [WHICH, CANCEL, ("spd-say", ["-r", "0", "--", "words"])]


# While a speak waits on a speech tool whose "-C" does not end, the page makes other calls: the
# speech commands' cached answer, an update chunk, and a window query that GTK answers. It reports
# them ("calls"), then the speak's reply once the test has let the "-C" end ("spoken").
HUNG_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Speech test</title></head><body><script>
(async function () {
  const native = window.__KELMI_NATIVE__;
  const report = (body) => fetch("/__report", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  const first = [await native.invoke("tts_available", {}),
                 await native.invoke("kelmi_update_begin", {filename: "k.deb"})];
  let spoken = null;
  const speech = native.invoke("tts_speak", {text: "words"}).then(
      (value) => { spoken = {ok: true, value}; }, (e) => { spoken = {ok: false, error: String(e)}; });
  const calls = [];
  for (let round = 0; round < 5; round++) {
    for (const [command, args] of [["tts_available", {}], ["kelmi_update_chunk", {data: "QUJD"}],
                                   ["plugin:window|inner_size", {}]]) {
      let value;
      try { value = await native.invoke(command, args); } catch (e) { value = "error: " + String(e); }
      calls.push({command, value, during: spoken === null});
    }
  }
  await report({kind: "calls", first, calls});
  await speech;
  await report({kind: "spoken", spoken});
})();
</script></body></html>
"""


def test_hung_speech_tool_holds_up_nothing(launch, platform, tmp_path):
    recorders = Recorders(tmp_path, "which", "spd-say")
    (tmp_path / "tmp").mkdir()
    platform.page(PANEL_PATH, HUNG_PAGE)
    # A cancel bound the test never reaches: the "-C" lasts until the test lets it end.
    launch(env={"KELMI_SHARED_SIGNIN": "0", "TMPDIR": str(tmp_path / "tmp"),
                "KELMI_TEST_HANG_CANCEL": recorders.hang(), "KELMI_TEST_SPEECH_CANCEL_MS": "3600000",
                **recorders.env()})
    try:
        report = platform.wait_reports(lambda r: r.get("kind") == "calls", timeout=60)[0]
    finally:
        recorders.release()
    assert report["first"] == [True, str(tmp_path / "tmp" / "kelmi-update" / "k.deb")]
    calls = report["calls"]
    # Every call was answered while the speak still waited for its "-C": the hang held up none.
    assert all(call["during"] for call in calls), calls
    assert [c["value"] for c in calls if c["command"] == "kelmi_update_chunk"] == [3, 6, 9, 12, 15]
    assert all(c["value"] is True for c in calls if c["command"] == "tts_available")
    assert all(isinstance(c["value"], dict) for c in calls if c["command"] == "plugin:window|inner_size")
    # Once the "-C" ended, the speak went on and said its words after it.
    spoken = platform.wait_reports(lambda r: r.get("kind") == "spoken", timeout=60)[0]
    assert spoken["spoken"] == {"ok": True, "value": None}
    assert recorders.wait_runs(4) == [WHICH, WHICH, CANCEL, ("spd-say", ["-r", "0", "--", "words"])]
