"""The page bridge in the real program: admission by window and origin, the dispatcher's names and
argument errors, the gate and ready answers, the page script's speech bridge and launcher guard,
and a flood of malformed calls."""
import json
import os

import pytest

from kelmi_desktop import EVENT_WAIT, wait_until

OFF = {"KELMI_SHARED_SIGNIN": "0"}
WEB = "https://app.kelmi.test"
SIBLING = "https://sibling.kelmi.test"
RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech", "recorder.sh")

# Runs `calls` ([command, args] pairs) one after another through the page API and reports every
# outcome as {"ok": true, "value"} or {"ok": false, "error"}; then goes on to the next address of
# the chain carried in the fragment.
PROBE = """<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body><script>
(async function () {
  var calls = %(calls)s;
  var results = [];
  for (var i = 0; i < calls.length; i++) {
    try {
      var value = await window.__KELMI_NATIVE__.invoke(calls[i][0], calls[i][1]);
      results.push({ok: true, value: value === undefined ? null : value});
    } catch (e) {
      results.push({ok: false, error: typeof e === "string" ? e : "thrown: " + String(e && e.message || e)});
    }
  }
  var chain = location.hash.length > 1 ? JSON.parse(decodeURIComponent(location.hash.slice(1))) : [];
  await fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({kind: "probe", tag: %(tag)s, href: location.href, results: results})});
  if (chain.length) location.href = chain[0] + "#" + encodeURIComponent(JSON.stringify(chain.slice(1)));
})();
</script></body></html>"""


def probe_page(calls, tag="probe"):
    return PROBE % {"calls": json.dumps(calls), "tag": json.dumps(tag)}


def chained(first, rest):
    return first + "#" + json.dumps(rest).replace("%", "%25").replace("#", "%23")


def probes(platform, count, tag=None, timeout=EVENT_WAIT):
    return platform.wait_reports(lambda r: r.get("kind") == "probe" and (tag is None or r.get("tag") == tag),
                                 count=count, timeout=timeout)


def refused(result, command):
    return not result["ok"] and result["error"].startswith(f"command {command} not allowed")


# ---- Admission -------------------------------------------------------------------------------

ADMISSION_CALLS = [["kelmi_app_ready", {}], ["tts_available", {}], ["plugin:app|version", {}],
                   ["plugin:window|set_title", {"title": "x"}]]


def test_admission_by_origin_in_the_main_window(platform, launch):
    platform.page("/probe", probe_page(ADMISSION_CALLS))
    platform.page("/app/origins", probe_page(ADMISSION_CALLS))
    admitted_elsewhere = [SIBLING + "/probe", "https://deep.sub.kelmi.test/probe"]
    refused_pages = ["http://app.kelmi.test/probe", "https://kelmi.test/probe", "https://other.test/probe",
                     "https://app.kelmi.test:8443/probe"]
    launch(chained(WEB + "/app/origins", admitted_elsewhere + refused_pages), env=OFF)

    reports = {r["href"].split("#")[0]: r["results"] for r in probes(platform, 7)}
    own = reports[WEB + "/app/origins"]
    assert own[0] == {"ok": True, "value": None}, own
    assert own[1]["ok"] and isinstance(own[1]["value"], bool), own
    assert own[2] == {"ok": True, "value": "1.0.0"}, own
    assert refused(own[3], "plugin:window|set_title"), own

    for page in admitted_elsewhere:
        results = reports[page]
        # Admitted: the own-page check of the command itself answers.
        assert results[0] == {"ok": False, "error": "ready: not the application's own page"}, (page, results)
        assert results[1]["ok"], (page, results)
        assert results[2]["ok"], (page, results)
        assert refused(results[3], "plugin:window|set_title"), (page, results)

    for page in refused_pages:
        results = reports[page]
        for (command, _), result in zip(ADMISSION_CALLS, results):
            assert refused(result, command), (page, result)


def test_frames_of_an_admitted_page_are_refused(platform, launch):
    frame = """<!doctype html><html><body><script>
(async function () {
  var out = {kind: "frame", origin: location.origin, native: typeof window.__KELMI_NATIVE__};
  try { out.top_native = typeof window.top.__KELMI_NATIVE__; } catch (e) { out.top_native = "blocked"; }
  // Both forms a call takes, with a key of the right length that the frame guesses.
  var guess = "0123456789abcdef".repeat(4);
  var raw = window.webkit.messageHandlers.kelmiIpc;
  out.raw = [];
  var forms = [guess + '"tts_available"{}', [guess, "tts_available", {pad: "x".repeat(5000)}]];
  for (var i = 0; i < forms.length; i++) {
    try {
      await raw.postMessage(forms[i]);
      out.raw.push("answered");
    } catch (e) { out.raw.push(String(e && e.message || e)); }
  }
  fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(out)});
})();
</script></body></html>"""
    platform.page("/frame", frame)
    platform.page("/app/framed", f"""<!doctype html><html><body>
<iframe src="https://other.test/frame"></iframe><iframe src="{SIBLING}/frame"></iframe></body></html>""")
    launch(WEB + "/app/framed", env=OFF)
    frames = {r["origin"]: r for r in platform.wait_reports(lambda r: r.get("kind") == "frame", count=2)}
    assert set(frames) == {"https://other.test", SIBLING}
    for origin, report in frames.items():
        assert report["native"] == "undefined", report
        assert report["raw"] == ["call refused: not from the page's top frame"] * 2, report
    assert frames["https://other.test"]["top_native"] == "blocked"


def test_windows_by_label(platform, launch):
    calls = [["kelmi_gate_open", {}], ["kelmi_app_ready", {}], ["tts_available", {}]]
    platform.page("/app/labelled", probe_page(calls, tag="labelled"))
    platform.page("/app/opener", probe_page([
        ["kelmi_open_window", {"url": WEB + "/app/labelled", "label": "private-x"}],
        ["kelmi_open_window", {"url": WEB + "/app/labelled"}],  # the default label, kelmi-game
    ], tag="opener"))
    launch(WEB + "/app/opener", env=OFF)
    opener = probes(platform, 1, tag="opener")[0]["results"]
    assert opener == [{"ok": True, "value": None}] * 2, opener

    results = sorted((r["results"] for r in probes(platform, 2, tag="labelled")), key=lambda rs: rs[2]["ok"])
    default_label, private = results
    # private-x has the main window's grants, but it is not the application's own page.
    assert private[0] == {"ok": False, "error": "gate: not the application's own page"}, private
    assert private[1] == {"ok": False, "error": "ready: not the application's own page"}, private
    assert private[2]["ok"], private
    # kelmi-game is granted nothing.
    for (command, _), result in zip(calls, default_label):
        assert refused(result, command), default_label


# ---- Names, arguments, gate and ready --------------------------------------------------------

def test_names_arguments_and_the_own_page_answers(platform, launch):
    calls = [
        ["kelmi_nothing", {}], ["Tts_stop", {}], ["tts_stop ", {}], ["TTS_AVAILABLE", {}], ["tts", {}],
        ["zoka_devtools", {}], ["zoka_private_window", {}], ["zoka_set_options", {}],
        ["tts_speak", {}], ["tts_speak", {"text": 5}], ["tts_speak", {"text": "x", "rate": "fast"}],
        ["kelmi_update_begin", {"filename": "a.deb", "total": -1}],
        ["kelmi_update_begin", {"filename": "a.deb", "total": 1.5}],
        ["kelmi_update_begin", {"slot": {"path": "/tmp/x"}, "total": 3}],
        ["kelmi_window_ctl", {"width": 3}],
        ["kelmi_signin_mint", {"access": 42}],
        ["kelmi_open_window", {"url": 7}],
        ["kelmi_gate_open", {}], ["kelmi_gate_show", {}], ["kelmi_gate_show", {}], ["kelmi_app_ready", {}],
    ]
    platform.page("/app/names", probe_page(calls))
    platform.page("/probe", probe_page([["kelmi_gate_open", {}], ["kelmi_gate_show", {}], ["kelmi_app_ready", {}]]))
    launch(chained(WEB + "/app/names", [SIBLING + "/probe"]), env=OFF)
    reports = {r["href"].split("#")[0]: r["results"] for r in probes(platform, 2)}
    got = dict(zip(range(len(calls)), reports[WEB + "/app/names"]))

    for i in range(5):
        assert refused(got[i], calls[i][0]), got[i]
    for i in range(5, 8):
        assert got[i] == {"ok": False, "error": f"command {calls[i][0]} not found"}, got[i]
    expected_errors = {
        8: "invalid args `text` for command `tts_speak`: missing required key",
        9: "invalid args `text` for command `tts_speak`: expected a string, got a non-negative integer",
        10: "invalid args `rate` for command `tts_speak`: expected a number, got a string",
        11: "invalid args `total` for command `kelmi_update_begin`: expected a non-negative integer, got a negative integer",
        12: "invalid args `total` for command `kelmi_update_begin`: expected a non-negative integer, "
            "got a number with a fraction or an exponent",
        13: "invalid args `filename` for command `kelmi_update_begin`: missing required key",
        14: "invalid args `op` for command `kelmi_window_ctl`: missing required key",
        15: "invalid args `access` for command `kelmi_signin_mint`: expected a string, got a non-negative integer",
        16: "invalid args `url` for command `kelmi_open_window`: expected a string, got a non-negative integer",
    }
    for i, error in expected_errors.items():
        assert got[i] == {"ok": False, "error": error}, (calls[i], got[i])
    for i in range(17, 21):
        assert got[i] == {"ok": True, "value": None}, (calls[i], got[i])

    off = reports[SIBLING + "/probe"]
    assert off == [{"ok": False, "error": "gate: not the application's own page"}] * 2 + [
        {"ok": False, "error": "ready: not the application's own page"}], off


# ---- The page script -------------------------------------------------------------------------

SCOPE_CASES = [
    # start, here, referrer, expected
    [WEB + "/app/notes-wiki?standalone=1", WEB + "/", "", WEB + "/app/notes-wiki?standalone=1"],
    [WEB + "/app/notes-wiki", WEB + "/home", "", WEB + "/app/notes-wiki"],
    [WEB + "/app/notes-wiki", WEB + "/index.html?x=1", "", WEB + "/app/notes-wiki"],
    [WEB + "/app/notes-wiki", WEB + "/index.htm", "", WEB + "/app/notes-wiki"],
    [WEB + "/app/notes-wiki", WEB + "/?next=/app/x", "", ""],
    [WEB + "/app/notes-wiki", WEB + "/?ticket=t", "", ""],
    [WEB + "/app/notes-wiki", WEB + "/app/notes-wiki/page", "", ""],
    [WEB + "/app/notes-wiki", WEB + "/app/chat", WEB + "/", WEB + "/app/notes-wiki"],
    [WEB + "/app/notes-wiki", WEB + "/app/chat", SIBLING + "/", ""],
    [WEB + "/app/notes-wiki", WEB + "/app/chat", "", ""],
    [WEB + "/app/notes-wiki", SIBLING + "/", "", ""],
    [WEB + "/app/notes-wiki", "http://app.kelmi.test/", "", ""],
    [WEB + "/app/browser", WEB + "/", "", ""],
    [WEB + "/app/", WEB + "/", "", ""],
    [WEB + "/", WEB + "/", "", ""],
    ["not a url", WEB + "/", "", ""],
]


def test_scope_target_in_the_page(platform, launch):
    platform.page("/app/scope", """<!doctype html><html><body><script>
var cases = %s;
var out = cases.map(function (c) { return window.__klScopeTarget(c[0], c[1], c[2]); });
fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({kind: "scope", out: out})});
</script></body></html>""" % json.dumps(SCOPE_CASES))
    launch(WEB + "/app/scope", env=OFF)
    out = platform.wait_reports(lambda r: r.get("kind") == "scope")[0]["out"]
    assert out == [c[3] for c in SCOPE_CASES]


def panel_loads(platform):
    return [r for r in platform.reports() if r.get("kind") == "bounce-panel"]


def stayed_on_the_launcher(platform, panel_count):
    """The launcher's report after the last of `panel_count` panel loads. A landing that the guard
    sends back is stopped at document start, before the launcher's own script runs: only the
    landing that stays reports."""
    def find():
        reports = platform.reports()
        panels = [i for i, r in enumerate(reports) if r.get("kind") == "bounce-panel"]
        if len(panels) < panel_count:
            return None
        after = [r for r in reports[panels[panel_count - 1]:] if r.get("kind") == "launcher"]
        return after[0] if after else None
    return wait_until(find, what=lambda: f"the window staying on the launcher, reports {platform.reports()}")


def test_three_bounces_then_the_window_stays(platform, launch):
    # The panel goes to the launcher at once, every time it loads.
    platform.page("/app/bounce", """<!doctype html><html><body><script>
fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({kind: "bounce-panel", href: location.href})}).then(function () { location.href = "/"; });
</script></body></html>""")
    launch(WEB + "/app/bounce", env=OFF)
    # The fourth landing stays on the launcher.
    assert stayed_on_the_launcher(platform, 4)["href"] == WEB + "/"
    assert [r["href"] for r in panel_loads(platform)] == [WEB + "/app/bounce"] * 4


@pytest.mark.parametrize("spoil", [
    # Not JSON under the bounce key.
    'sessionStorage.setItem("kelmi.scope.bounce", "{not json");',
    # Full: no further item fits.
    """try { sessionStorage.removeItem("kelmi.scope.bounce"); } catch (e) {}
for (var size = 1 << 20; size >= 1; size >>= 2) {
  try { for (var i = 0; ; i++) sessionStorage.setItem("fill-" + size + "-" + i, "x".repeat(size)); } catch (e) {}
}""",
], ids=["not-json", "full"])
def test_bounces_without_usable_session_storage_count_in_the_address(platform, launch, spoil):
    platform.page("/app/spoiled", """<!doctype html><html><body><script>
%s
fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({kind: "bounce-panel", href: location.href})})
  .then(function () { location.href = "/" + location.search; });
</script></body></html>""" % spoil)
    launch(WEB + "/app/spoiled?s=1", env=OFF)
    assert stayed_on_the_launcher(platform, 3)["href"] == WEB + "/?s=1&klb=2"
    assert [r["href"] for r in panel_loads(platform)] == [
        WEB + "/app/spoiled?s=1", WEB + "/app/spoiled?s=1&klb=1", WEB + "/app/spoiled?s=1&klb=2"]


def spoken_texts(log_path):
    """The texts given to spd-say to speak (its last argument, on runs that are not "-C")."""
    if not os.path.exists(log_path):
        return []
    data = open(log_path, "rb").read()
    texts, pos = [], 0
    while pos < len(data):
        end = data.index(b"\n", pos)
        name, argc = data[pos:end].decode().rsplit(" ", 1)
        pos = end + 1
        args = []
        for _ in range(int(argc)):
            stop = data.index(b"\0", pos)
            args.append(data[pos:stop].decode("utf-8"))
            pos = stop + 1
        if name == "spd-say" and args and args[0] != "-C":
            texts.append(args[-1])
    return texts


def test_speech_from_an_untrusted_frame_is_ignored(platform, launch, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(os.path.abspath(RECORDER), bin_dir / "spd-say")
    log = tmp_path / "runs.log"
    frame = """<!doctype html><html><body><script>
var words = location.hostname === "other.test" ? "untrusted words" : "trusted words";
var ponged = false;
window.addEventListener("message", function (e) {
  if (!e.data) return;
  if (e.data.type === "kelmi.tts.pong") {
    ponged = true;
    window.parent.postMessage({type: "test.ponged"}, "*");
  } else if (e.data.type === "test.report") {
    fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({kind: "speech-frame", host: location.hostname, ponged: ponged})});
  }
});
window.parent.postMessage({type: "kelmi.tts.ping"}, "*");
window.parent.postMessage({type: "kelmi.tts.speak", text: words, lang: "en-US"}, "*");
window.parent.postMessage({type: "test.sent"}, "*");
</script></body></html>"""
    platform.page("/speakframe", frame)
    # Messages from one window arrive in order, after the bridge's own listener has seen them. Once
    # both frames' messages have reached the page and the bridge's one probe has answered a ping, any
    # pong owed to a frame has been posted: the frames are asked to report after that.
    platform.page("/app/speech", f"""<!doctype html><html><body><script>
var sent = 0, ponged = false, asked = false;
window.addEventListener("message", function (e) {{
  if (!e.data) return;
  if (e.data.type === "test.sent") sent++;
  if (e.data.type === "test.ponged") ponged = true;
  if (sent === 2 && ponged && !asked) {{
    asked = true;
    for (var i = 0; i < window.frames.length; i++) window.frames[i].postMessage({{type: "test.report"}}, "*");
  }}
}});
</script>
<iframe src="https://other.test/speakframe"></iframe>
<iframe src="{SIBLING}/speakframe"></iframe></body></html>""")
    env = {**OFF, "PATH": f"{bin_dir}:{os.environ['PATH']}", "KELMI_TEST_RUN_LOG": str(log)}
    launch(WEB + "/app/speech", env=env)
    frames = {r["host"]: r for r in platform.wait_reports(lambda r: r.get("kind") == "speech-frame", count=2)}
    wait_until(lambda: "trusted words" in spoken_texts(str(log)), what="the trusted frame's words spoken")
    assert frames["sibling.kelmi.test"]["ponged"] is True
    assert frames["other.test"]["ponged"] is False
    assert spoken_texts(str(log)) == ["trusted words"]


# ---- Malformed calls -------------------------------------------------------------------------

SECRET = "secret-marker-6c1f0b"

FLOOD = """<!doctype html><html><body><script>
(async function () {
  var api = window.__KELMI_NATIVE__;
  var raw = window.webkit.messageHandlers.kelmiIpc;
  var secret = %(secret)s;
  function nested(depth) { var v = 0; for (var i = 0; i < depth; i++) v = [v]; return v; }
  var cyclic = {}; cyclic.self = cyclic;
  var huge = "y".repeat(4 << 20);
  var kinds = [
    function () { return api.invoke(5, {}); },
    function () { return api.invoke(null, {}); },
    function () { return api.invoke({command: "tts_stop"}, {}); },
    function () { return api.invoke(["tts_stop"], {}); },
    function () { return api.invoke("tts_stop", 5); },
    function () { return api.invoke("tts_stop", "text"); },
    function () { return api.invoke("tts_stop", [1, 2]); },
    function () { return api.invoke("tts_stop", null); },
    function () { return api.invoke("tts_stop", true); },
    function () { return api.invoke("tts_stop", nested(200)); },
    function () { return api.invoke("tts_speak", {text: nested(129)}); },
    function () { return api.invoke("tts_stop", cyclic); },
    function () { return api.invoke("tts_stop", {n: 10n}); },
    function () { return api.invoke("tts_speak", {text: ["x"], rate: {}}); },
    function () { return api.invoke("kelmi_update_begin", {filename: {}, total: "1"}); },
    function () { return api.invoke("kelmi_update_chunk", {data: 12}); },
    function () { return api.invoke("kelmi_window_ctl", {op: 5}); },
    function () { return api.invoke("kelmi_open_window", {url: null}); },
    function () { return api.invoke("kelmi_open_app_window", {url: [secret]}); },
    function () { return api.invoke("kelmi_signin_mint", {access: [secret]}); },
    function () { return api.invoke("kelmi_signin_share", {ticket: {t: secret}}); },
    function () { return api.invoke("kelmi_" + secret, {access: secret}); },
    function () { return api.invoke("tts_stop\\u0000", {}); },
    function () { return api.invoke("\\ud800", {}); },
    function () { return api.invoke("tts_speak", {text: "\\udc00"}); },
    function () { return raw.postMessage(null); },
    function () { return raw.postMessage(7); },
    function () { return raw.postMessage("tts_stop"); },
    function () { return raw.postMessage([]); },
    function () { return raw.postMessage({}); },
    function () { return raw.postMessage({k: "0000", c: "tts_stop", a: "{}"}); },
    function () { return raw.postMessage({k: 1, c: 2, a: 3}); },
    function () { return raw.postMessage({c: "tts_stop", a: "{}"}); },
  ];
  var rare = [
    function () { return api.invoke(huge, {}); },
    function () { return api.invoke("tts_speak", {text: 1, pad: huge}); },
    function () { return api.invoke("tts_stop", nested(100000)); },
    function () { return api.invoke("tts_speak", {text: huge.slice(0, 100) + secret, rate: "x"}); },
  ];
  var work = [];
  for (var round = 0; round < 32; round++) for (var j = 0; j < kinds.length; j++) work.push(kinds[j]);
  for (var r = 0; r < 3; r++) for (var j = 0; j < rare.length; j++) work.push(rare[j]);
  var sent = 0, answered = 0, rejected = 0;
  for (var start = 0; start < work.length; start += 32) {
    await Promise.all(work.slice(start, start + 32).map(function (make) {
      sent++;
      var p;
      try { p = Promise.resolve(make()); } catch (e) { p = Promise.reject(e); }
      return p.then(function () { answered++; }, function () { rejected++; });
    }));
  }
  var good = {};
  try { good.available = await api.invoke("tts_available", {}); } catch (e) { good.error = String(e); }
  try { good.ready = await api.invoke("kelmi_app_ready", {}); } catch (e) { good.ready_error = String(e); }
  fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({kind: "flood", sent: sent, answered: answered, rejected: rejected, good: good})});
})();
</script></body></html>"""


def test_a_flood_of_malformed_calls_changes_nothing(platform, launch):
    platform.page("/app/flood", FLOOD % {"secret": json.dumps(SECRET)})
    app = launch(WEB + "/app/flood", env=OFF)
    report = platform.wait_reports(lambda r: r.get("kind") == "flood", timeout=90)[0]
    assert report["sent"] >= 1000, report
    assert report["answered"] == 0 and report["rejected"] == report["sent"], report
    assert isinstance(report["good"].get("available"), bool), report
    assert report["good"].get("ready", "missing") is None, report
    assert app.proc.poll() is None, app.stderr()
    assert SECRET not in app.stderr()
