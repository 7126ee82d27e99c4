#!/usr/bin/env bash
# Runs a command inside a private network namespace whose only interface is loopback, so a test
# can reach nothing but the processes it starts itself. Root gets a plain network namespace;
# anyone else a user namespace with one.
set -euo pipefail
if [ "${ORVEL_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env ORVEL_IN_NETNS=1 unshare --net -- "$0" "$@"
  else
    exec env ORVEL_IN_NETNS=1 unshare --user --map-root-user --net -- "$0" "$@"
  fi
fi
ip link set lo up
exec "$@"
