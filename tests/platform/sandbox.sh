#!/usr/bin/env bash
# Runs a command in private pid, mount and network namespaces (and a user namespace when not
# root): the test host names resolve to loopback, a test CA made for this run is trusted, nothing
# leaves the machine, and every process started inside ends with the command.
set -euo pipefail

if [ "${KELMI_SANDBOXED:-}" != 1 ]; then
  export KELMI_SANDBOXED=1
  ns=(--pid --mount-proc --mount --net --propagation private --kill-child)
  [ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
  exec unshare "${ns[@]}" -- "$0" "$@"
fi

if [ "$$" -ne 1 ]; then
  # Already inside a sandbox: just run the command.
  exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kelmi-platform.XXXXXX")
export KELMI_PLATFORM_DIR=$dir

# Loopback with a second address and a default route: glibc's address lookup and GLib's
# network monitor both want more than a bare 127.0.0.1.
ip link set lo up
ip addr add 127.0.0.2/8 dev lo
ip route add default dev lo

names=(app.kelmi.test sibling.kelmi.test kelmi.test deep.sub.kelmi.test other.test)
{
  echo "127.0.0.1 localhost ${names[*]}"
  echo "::1 localhost ip6-localhost ip6-loopback"
} > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# A CA for this run only, and one server certificate for every test name.
san=$(printf 'DNS:%s,' "${names[@]}")
san="${san}DNS:*.kelmi.test,IP:127.0.0.1"
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=Kelmi test platform CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=app.kelmi.test" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$san" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.crt
)
mount --bind "$dir/bundle.crt" /etc/ssl/certs/ca-certificates.crt
export KELMI_TEST_CA=$dir/ca.pem KELMI_TEST_CERT=$dir/server.pem KELMI_TEST_KEY=$dir/server.key

# As pid 1 this shell must pass on the signals that end a run.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
set +e
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do wait "$child"; status=$?; done
set -e
rm -rf "$dir"
exit "$status"
