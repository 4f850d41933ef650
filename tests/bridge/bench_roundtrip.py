"""Benchmark (not part of the test suite): the round trip of a page command through the whole
path (page API, key check, admission, dispatcher, inline body) against the engine's bare message
round trip, in one run of the program.

    tests/bridge/bench_roundtrip.sh build/<dir>

A page times 5,000 sequential calls of `tts_available` (its answer is cached after the first) and
5,000 sequential posts to the bare handler "kelmiBare" (KELMI_BENCH_BARE=1), interleaved in
batches of 100 so that both see the same machine. The page clock ticks in whole milliseconds, so
each sample is the mean of one batch; the medians of those samples and their ratio are printed.
"""
import json

OFF = {"KELMI_SHARED_SIGNIN": "0", "KELMI_BENCH_BARE": "1"}
CALLS = 5000
BATCH = 100

PAGE = """<!doctype html><html><body><script>
(async function () {
  var api = window.__KELMI_NATIVE__;
  var bare = window.webkit.messageHandlers.kelmiBare;
  async function batch(call) {
    var t0 = performance.now();
    for (var i = 0; i < %(batch)d; i++) await call();
    return (performance.now() - t0) / %(batch)d;
  }
  var full = function () { return api.invoke("tts_available", {}); };
  var raw = function () { return bare.postMessage(null); };
  await full(); await raw();  // the first call fills the speech cache
  var fullMs = [], bareMs = [];
  for (var r = 0; r < %(rounds)d; r++) {
    fullMs.push(await batch(full));
    bareMs.push(await batch(raw));
  }
  fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({kind: "bench", full: fullMs, bare: bareMs})});
})();
</script></body></html>"""


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def test_round_trip_against_the_bare_engine(platform, launch):
    platform.page("/app/bench", PAGE % {"batch": BATCH, "rounds": CALLS // BATCH})
    launch("https://app.kelmi.test/app/bench", env=OFF)
    report = platform.wait_reports(lambda r: r.get("kind") == "bench", timeout=240)[0]
    full, bare = median(report["full"]), median(report["bare"])
    result = {"calls_each": CALLS, "batch": BATCH, "tts_available_median_us": round(full * 1000, 1),
              "bare_median_us": round(bare * 1000, 1), "ratio": round(full / bare, 3)}
    print("\n" + json.dumps(result))
