#!/usr/bin/env bash
# Start-up against WebKitGTK's own MiniBrowser: both open the same local page until it has loaded
# (the page fetches /bench/done from its load event), with the same WEBKIT_DISABLE_* switches,
# under Xvfb with openbox and the local test platform, both windows maximised. Runs are interleaved, one warm-up each is
# not counted. Prints the medians, the ratio of the time to load-finished and the ratio of the UI
# process's peak RSS (/usr/bin/time -f %M; the process is ended as soon as the page has loaded).
#   tools/bench-startup.sh [RUNS]      (default 10)
#   KELMI_EXE=path/to/kelmi-notes-wiki (default: the test preset's build, built first)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KELMI_BENCH_INNER:-}" != 1 ]; then
  if [ -z "${KELMI_EXE:-}" ]; then
    cmake --preset test >/dev/null
    cmake --build --preset test --target kelmi-notes-wiki >/dev/null
    KELMI_EXE=$PWD/build/test/src/app/kelmi-notes-wiki
  fi
  export KELMI_EXE KELMI_BENCH_RUNS=${1:-10} KELMI_BENCH_INNER=1
  exec tests/platform/sandbox.sh tests/platform/session.sh --display "$0"
fi

exec /usr/bin/python3 - <<'PY'
import os, signal, statistics, subprocess, sys, time
sys.path.insert(0, "tests/platform")
import platform_client

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
URL = "https://app.kelmi.test/app/bench"
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Bench</title></head>
<body><p>start-up bench</p><script>
addEventListener("load", () => fetch("/bench/done?run=" + new URLSearchParams(location.search).get("run")));
</script></body></html>"""
RUNS = int(os.environ["KELMI_BENCH_RUNS"])

# Both windows maximised: ours is, and an openbox rule does it for MiniBrowser, so that the two
# UI processes draw the same screen area (the window surface is a good part of their memory).
rc_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "openbox")
os.makedirs(rc_dir, exist_ok=True)
with open("/etc/xdg/openbox/rc.xml") as f:
    rc = f.read()
rc = rc.replace("<applications>", '<applications><application class="MiniBrowser"><maximized>yes</maximized>'
                "</application>", 1)
with open(os.path.join(rc_dir, "rc.xml"), "w") as f:
    f.write(rc)
subprocess.run(["openbox", "--reconfigure"], check=True)

server = platform_client.start_server()
platform = platform_client.Platform()
platform.page("/app/bench", PAGE)
platform.rule("/bench/done", method="GET", status=204)

env = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
           KELMI_SHARED_SIGNIN="0", LANG="C.UTF-8")
programs = {"kelmi": [os.environ["KELMI_EXE"]], "MiniBrowser": [MINIBROWSER]}


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run_once(name, run_id):
    rss_file = os.path.join(os.environ["KELMI_PLATFORM_DIR"], f"rss-{run_id}")
    url = f"{URL}?run={run_id}"
    started = time.time()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, *programs[name], url], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 30
    done = None
    while done is None:
        hits = [r for r in platform.requests("/bench/done") if r["query"] == f"run={run_id}"]
        if hits:
            done = hits[0]["time"]
        elif time.monotonic() > deadline:
            raise SystemExit(f"{name}: the page did not load within 30 s")
        else:
            time.sleep(0.005)
    # End the UI process itself, so that time(1) reports its peak.
    for child in children(proc.pid):
        os.kill(child, signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    with open(rss_file) as f:
        rss_kb = int(f.read().split()[-1])
    return done - started, rss_kb


results = {name: {"time": [], "rss": []} for name in programs}
run_id = 0
for i in range(RUNS + 1):
    for name in programs:
        run_id += 1
        elapsed, rss = run_once(name, run_id)
        if i == 0:
            continue  # warm-up
        results[name]["time"].append(elapsed)
        results[name]["rss"].append(rss)
server.terminate()

med = {n: (statistics.median(r["time"]), statistics.median(r["rss"])) for n, r in results.items()}
for name, (t, rss) in med.items():
    times = " ".join(f"{x * 1000:.0f}" for x in results[name]["time"])
    print(f"{name:12s} median {t * 1000:6.0f} ms   peak RSS {rss / 1024:6.1f} MiB   runs (ms): {times}")
print(f"time ratio   {med['kelmi'][0] / med['MiniBrowser'][0]:.3f}   (kelmi / MiniBrowser, medians of {RUNS})")
print(f"memory ratio {med['kelmi'][1] / med['MiniBrowser'][1]:.3f}   (UI process peak RSS)")
PY
