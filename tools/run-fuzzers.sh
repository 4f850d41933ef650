#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer) and runs each fuzzer for a bounded time, seeded
# with the inputs of its conformance data. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${KELMI_FUZZ_SECONDS:-60}"
build=build/fuzz
shared="$(cd .. && pwd)/shared"

# Only the fuzzers are built: the rest of the tree is built and tested by the other presets.
fuzzers=(url_fuzzer)
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${fuzzers[@]}"

# Seeds: every input of the URL conformance data, as "base NUL input" when it has a base.
url_seeds="$build/fuzz-corpus/url-seeds"
rm -rf "$url_seeds"
mkdir -p "$url_seeds"
/usr/bin/python3 - "$shared/testdata/url/urltestdata.json" "$url_seeds" <<'PY'
import json, os, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
n = 0
for entry in data:
    if not isinstance(entry, dict):
        continue
    seed = entry["input"].encode("utf-8", "surrogatepass")
    if entry.get("base") is not None:
        seed = entry["base"].encode("utf-8", "surrogatepass") + b"\0" + seed
    with open(os.path.join(sys.argv[2], "seed-%04d" % n), "wb") as f:
        f.write(seed)
    n += 1
print("url_fuzzer: %d seeds" % n)
PY

status=0
found=0
while IFS= read -r fuzzer; do
    name="$(basename "$fuzzer")"
    found=$((found + 1))
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    seeds=()
    [ -d "$build/fuzz-corpus/${name%_fuzzer}-seeds" ] && seeds=("$build/fuzz-corpus/${name%_fuzzer}-seeds")
    echo "== $name: ${seconds} s"
    # The fuzzer's progress lines go to a log; its summary (and any finding) is shown.
    log="$build/fuzz-artifacts/$name.log"
    if "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        grep -E '^(Done |stat::)' "$log" || tail -n 5 "$log"
    else
        tail -n 60 "$log" >&2
        echo "$name: FINDING (see $artifacts and $log)" >&2
        status=1
    fi
done < <(for f in "${fuzzers[@]}"; do find "$build" -type f -name "$f" -perm -u+x; done)

if [ "$found" -eq 0 ]; then
    echo "no fuzzers were built" >&2
    exit 1
fi
exit "$status"
