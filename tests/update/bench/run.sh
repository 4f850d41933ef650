#!/usr/bin/env bash
# Runs the update stream benchmark against a built program (not part of CI):
#   tests/update/bench/run.sh [BUILD_DIR]      (default build/test)
# It prints the rates of the update command, the bare channel and the command path alone, and the
# update command's and the command path's ratio to the bare channel.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/test}
export KELMI_EXE=$build/src/app/kelmi-notes-wiki
export PYTHONPATH=$root/tests/desktop/harness:$root/tests/platform PYTHONDONTWRITEBYTECODE=1
exec "$root/tests/platform/sandbox.sh" "$root/tests/platform/session.sh" --display \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider -p kelmi_desktop "$root/tests/update/bench/bench_update_stream.py"
