#!/usr/bin/env bash
# Runs bench_roundtrip.py against the program of a build folder (default build/test), in a private
# sandbox and desktop session: bench_roundtrip.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
export KELMI_EXE=$build/src/app/kelmi-notes-wiki KELMI_BUILD_DIR=$build PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH=$root/tests/desktop/harness:$root/tests/platform
exec "$root/tests/platform/sandbox.sh" "$root/tests/platform/session.sh" --display \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider -p kelmi_desktop "$here/bench_roundtrip.py"
