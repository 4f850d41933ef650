"""Throughput of the update download as the page drives it, beside the bare engine's.

The page streams an installer of 64 MiB in chunks of 1 MiB (decoded; 1.33 MiB of base64 text),
one at a time as a real download does, through kelmi_update_chunk; and the same strings through
the layer's bare handler "kelmiBare" (KELMI_BENCH_BARE=1), which takes each string's bytes into
native memory, as the command path must, and answers null; and through the command path alone (an
admitted name that no command takes). Rounds alternate so all three see the same machine load.
Two ratios to that floor are printed: the update command's, and the command path's alone. The
program's resident memory is sampled all along: it must not grow with the file's size. Not part
of CI: run.sh beside this file runs it.
"""
import statistics
import threading
import time

import pytest

PANEL_PATH = "/app/notes-wiki"
MIB = 1024 * 1024

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Update bench</title></head><body><script>
(async function () {
  const native = window.__KELMI_NATIVE__;
  const bare = window.webkit.messageHandlers.kelmiBare;
  const report = (v) => fetch("/__report", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(v)});
  // A few distinct 1 MiB pieces, as base64 text.
  const pieces = [];
  for (let p = 0; p < 4; p++) {
    const bytes = new Uint8Array(%(chunk)d);
    for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    let text = "";
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    pieces.push(btoa(text));
  }
  for (let i = 0; i < 8; i++) await bare.postMessage(pieces[i %% 4]);  // warm-up
  const rounds = [];
  for (const [label, chunks] of %(plan)s) {
    const t0 = performance.now(), wall0 = Date.now();
    if (label === "bare") {
      for (let i = 0; i < chunks; i++) await bare.postMessage(pieces[i %% 4]);
    } else if (label === "layer") {
      // The command path without a command: admitted, arguments parsed, refused as unknown.
      for (let i = 0; i < chunks; i++) await native.invoke("zoka_devtools", {data: pieces[i %% 4]}).catch(() => null);
    } else {
      await native.invoke("kelmi_update_begin", {filename: "bench.deb", total: chunks * %(chunk)d});
      for (let i = 0; i < chunks; i++) await native.invoke("kelmi_update_chunk", {data: pieces[i %% 4]});
    }
    rounds.push({label, chunks, ms: performance.now() - t0, start: wall0, end: Date.now()});
  }
  await report({kind: "bench", rounds});
})().catch((e) => fetch("/__report", {method: "POST", body: JSON.stringify({kind: "bench", error: String(e)})}));
</script></body></html>
"""

PLAN = [["update", 16]] + [["bare", 64], ["layer", 64], ["update", 64]] * 3


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_update_stream_throughput(launch, platform, tmp_path):
    import json
    (tmp_path / "tmp").mkdir()
    platform.page(PANEL_PATH, PAGE % {"chunk": MIB, "plan": json.dumps(PLAN)})
    app = launch(env={"TMPDIR": str(tmp_path / "tmp"), "KELMI_SHARED_SIGNIN": "0", "KELMI_BENCH_BARE": "1"})
    samples, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            try:
                samples.append((time.time() * 1000, rss_kib(app.pid)))
            except OSError:
                return
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    report = platform.wait_reports(lambda r: r.get("kind") == "bench", timeout=600)[0]
    stop.set()
    sampler.join()
    assert "error" not in report, report

    def rate(r):
        return r["chunks"] * MIB / 1e6 / (r["ms"] / 1000)

    update = [rate(r) for r in report["rounds"] if r["label"] == "update" and r["chunks"] == 64]
    bare = [rate(r) for r in report["rounds"] if r["label"] == "bare"]
    layer = [rate(r) for r in report["rounds"] if r["label"] == "layer"]
    mu, mb, ml = statistics.median(update), statistics.median(bare), statistics.median(layer)

    def peak(r):
        inside = [kib for t, kib in samples if r["start"] <= t <= r["end"]]
        return max(inside) / 1024 if inside else float("nan")

    updates = [r for r in report["rounds"] if r["label"] == "update"]
    print()
    print(f"update chunks: {', '.join(f'{v:.0f}' for v in update)} MB/s (median {mu:.0f})")
    print(f"bare channel:  {', '.join(f'{v:.0f}' for v in bare)} MB/s (median {mb:.0f}; the bytes read, no command)")
    print(f"command path:  {', '.join(f'{v:.0f}' for v in layer)} MB/s (median {ml:.0f}; an unknown command, same strings)")
    print(f"of the bare channel: update {mu / mb:.2f}, command path {ml / mb:.2f}")
    print("UI process peak RSS per update round: " +
          ", ".join(f"{r['chunks']} MiB -> {peak(r):.0f} MiB" for r in updates))
    assert (tmp_path / "tmp" / "kelmi-update" / "bench.deb").stat().st_size == 64 * MIB
