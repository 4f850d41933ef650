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
    return platform.wait_reports(lambda r: r.get("kind") == kind, timeout=30)[0]["replies"]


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
