#!/usr/bin/env bash
# A short soak run (tools/nbdkit-plugin/soak.py): random verified I/O over three connections
# with the server killed and restarted a few times; no mismatch, no lost acknowledged byte,
# flat memory.
set -euo pipefail
: "${WRP_PLUGIN:?WRP_PLUGIN must name the built nbdkit plugin}"
# Under AddressSanitizer freed memory waits in a quarantine of 256 MB before it is reused; a
# small one keeps the memory check on the server's own records.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1"
exec /usr/bin/python3 "$(dirname "$0")/../../tools/nbdkit-plugin/soak.py" "$WRP_PLUGIN" "${WRP_SOAK_SECONDS:-30}" \
  --size-mib 16
