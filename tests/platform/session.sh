#!/usr/bin/env bash
# Gives a command a private desktop session: its own HOME and XDG folders, a private D-Bus session
# bus with gnome-keyring's secret service unlocked (empty password), and with --display an Xvfb
# screen of 1280x800x24 with openbox running. Everything started here ends with the command.
#   session.sh [--display] [--no-keyring | --stuck-keyring] CMD [ARG...]
set -euo pipefail

display=0
keyring=1
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display=1; shift ;;
    --no-keyring) keyring=0; shift ;;  # no secret service on the bus at all
    --stuck-keyring) keyring=stuck; shift ;;  # one started on demand that never comes up
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: session.sh [--display] [--no-keyring | --stuck-keyring] CMD [ARG...]" >&2; exit 2; }

if [ "${KELMI_SESSION_INNER:-}" != 1 ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/kelmi-session.XXXXXX")
  export KELMI_SESSION_ROOT=$root
  export HOME=$root/home
  export XDG_RUNTIME_DIR=$root/run
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No accessibility bus: the web process would start one whose registry can outlive the session.
  export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS="unix:path=$root/no-accessibility-bus"
  unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
  flags=()
  [ "$display" = 1 ] && flags+=(--display)
  [ "$keyring" = 1 ] || flags+=(--no-keyring)
  bus=()
  if [ "$keyring" != 1 ]; then
    # The system's service files would start a secret service on demand: a bus of our own with
    # only our service directory has none at all, or one whose start hangs (run it inside
    # sandbox.sh, so that the hanging start ends with the command).
    mkdir -p "$root/services"
    if [ "$keyring" = stuck ]; then
      printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 40\n' \
        >"$root/services/org.freedesktop.secrets.service"
    fi
    cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$root</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    bus=(--config-file="$root/bus.conf")
  fi
  set +e
  KELMI_SESSION_INNER=1 dbus-run-session "${bus[@]}" -- "$0" "${flags[@]}" -- "$@"
  status=$?
  set -e
  rm -rf "$root"
  exit "$status"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS CMD...: polls CMD every 50 ms
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

if [ "$keyring" = 1 ]; then
  # An empty stdin creates no keyring; a newline is the empty password that creates and unlocks
  # the login keyring. No DISPLAY here, so no prompt can ever appear.
  (printf '\n' | env -u DISPLAY -u WAYLAND_DISPLAY gnome-keyring-daemon --foreground --unlock \
      --components=secrets >"$KELMI_SESSION_ROOT/keyring.log" 2>&1) &
  pids+=($!)
  wait_for 30 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"' \
    || { echo "session.sh: the secret service did not start" >&2; cat "$KELMI_SESSION_ROOT/keyring.log" >&2; exit 1; }
fi

if [ "$display" = 1 ]; then
  # Xvfb's own choice of a free display (and its stale-lock check by process id) cannot see the
  # servers of other sandboxes, whose pid namespaces differ; a display number is claimed with a
  # file lock instead, which every session on the machine sees, and held for the whole session.
  mkdir -p /tmp/.kelmi-displays
  number=
  for n in $(seq 200 999); do
    exec {claim}>"/tmp/.kelmi-displays/$n.lock"
    if flock -n "$claim"; then number=$n; break; fi
    exec {claim}>&-
  done
  [ -n "$number" ] || { echo "session.sh: no free display number" >&2; exit 1; }
  rm -f "/tmp/.X$number-lock" "/tmp/.X11-unix/X$number"  # left by a session that died
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -noreset >"$KELMI_SESSION_ROOT/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 30 xprop -display ":$number" -root _NET_SUPPORTED \
    || { echo "session.sh: Xvfb did not start" >&2; cat "$KELMI_SESSION_ROOT/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  # What the bus starts on demand (the keyring's prompter, say) shows on this screen, as on a desktop.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:DISPLAY,"$DISPLAY" >/dev/null
  openbox --sm-disable >"$KELMI_SESSION_ROOT/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
    || { echo "session.sh: the window manager did not start" >&2; exit 1; }
fi

set +e
"$@"
status=$?
set -e
exit "$status"
