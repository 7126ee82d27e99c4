#!/usr/bin/env bash
# Runs a command inside a private network namespace whose only interface is loopback, so a test
# can reach nothing but the processes it starts itself. Root gets a plain network namespace;
# anyone else a user namespace with one.
#   netns_run.sh [--link] command...
# --link adds a private veth pair with an address (10.77.0.1): peers built on libwebrtc never use
# loopback, so they need an interface of another kind to reach anyone, even themselves.
set -euo pipefail
if [ "${ORVEL_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env ORVEL_IN_NETNS=1 unshare --net -- "$0" "$@"
  else
    exec env ORVEL_IN_NETNS=1 unshare --user --map-root-user --net -- "$0" "$@"
  fi
fi
ip link set lo up
if [ "${1:-}" = --link ]; then
  shift
  ip link add orvel0 type veth peer name orvel1
  ip addr add 10.77.0.1/24 dev orvel0
  ip link set orvel1 up
  ip link set orvel0 up
fi
exec "$@"
