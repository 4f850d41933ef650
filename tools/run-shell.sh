#!/usr/bin/env bash
# Builds the shell with the test platform's settings and runs it on your display against the
# local test platform: the HTTPS stand-in for the web platform (tests/platform/server.py), the
# test host names and CA (sandbox.sh) and a private D-Bus with gnome-keyring (session.sh). The
# window opens on the test panel page. Arguments are passed to the program.
#   tools/run-shell.sh [START_ADDRESS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${KELMI_RUN_SHELL_INNER:-}" != 1 ]; then
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "run-shell.sh: no DISPLAY or WAYLAND_DISPLAY" >&2; exit 2; }
  bash tools/install-deps.sh
  cmake --preset test >/dev/null
  cmake --build --preset test --target kelmi-notes-wiki

  # The private session gets its own HOME and XDG_RUNTIME_DIR: keep the paths that reach the
  # user's display. (Inside the private network namespace the X server's abstract socket is out of
  # reach; its socket in /tmp/.X11-unix is not.)
  if [ -n "${DISPLAY:-}" ]; then
    export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY
  fi
  export KELMI_RUN_SHELL_INNER=1
  exec tests/platform/sandbox.sh "$0" "$@"
fi

# Inside the sandbox: the platform server, then the program in a private session.
log=$KELMI_PLATFORM_DIR/server.out
/usr/bin/python3 tests/platform/server.py >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -qx ready "$log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done
grep -qx ready "$log" || { echo "run-shell.sh: the platform server did not start" >&2; exit 1; }

set +e
tests/platform/session.sh "$root/build/test/src/app/kelmi-notes-wiki" "$@"
status=$?
set -e
exit "$status"
