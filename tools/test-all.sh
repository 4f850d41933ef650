#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the test preset (unit, platform and
# desktop tests), the unit tests again under ASan + UBSan, and the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
cmake --preset test
cmake --build --preset test -j "$jobs"
ctest --preset test

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan

if [ -x tools/run-fuzzers.sh ]; then
  bash tools/run-fuzzers.sh
fi
