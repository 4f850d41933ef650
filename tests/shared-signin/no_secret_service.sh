#!/usr/bin/env bash
# Runs a command where the secret store cannot be used:
#   no_secret_service.sh no-bus CMD...       DBUS_SESSION_BUS_ADDRESS names a socket that does not exist
#   no_secret_service.sh no-service CMD...   a private session bus that knows no secret service (none
#                                            running, none to activate)
#   no_secret_service.sh never-starts CMD... a private session bus whose secret service is activated
#                                            but never comes up (the activation hangs)
# Run it inside tests/platform/sandbox.sh so that a hanging activation ends with the command.
set -euo pipefail
mode=$1; shift
root=$(mktemp -d "${TMPDIR:-/tmp}/kelmi-novault.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$root/services"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# A session bus with only the service directory given here: the system's own service files (which
# would activate gnome-keyring) are not seen.
bus_config() {
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

case "$mode" in
  no-bus)
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$root/no-such-socket
    "$@"
    ;;
  no-service)
    bus_config > "$root/bus.conf"
    dbus-run-session --config-file="$root/bus.conf" -- "$@"
    ;;
  never-starts)
    printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 40\n' \
      > "$root/services/org.freedesktop.secrets.service"
    bus_config > "$root/bus.conf"
    dbus-run-session --config-file="$root/bus.conf" -- "$@"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
