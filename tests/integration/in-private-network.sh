#!/bin/sh
# Runs a test program in a private network namespace of its own with only loopback up, so
# that it may use the Host's fixed ports without touching the machine's network. Root gets
# the namespace directly, anyone else through a user namespace. The program learns where it
# runs from ORU_PRIVATE_NETWORK: "inside", or why no namespace could be had, in which case
# it skips instead of running outside.
for isolate in "unshare --net" "unshare --net --map-root-user"; do
  if $isolate true 2>/dev/null; then
    exec $isolate sh -c 'ip link set lo up && ORU_PRIVATE_NETWORK=inside exec "$@"' \
      in-private-network "$@"
  fi
done
ORU_PRIVATE_NETWORK="no network namespace can be made here (unshare --net)" exec "$@"
