#!/usr/bin/env bash
# Opens an INF with Wine's setupapi through inf_check.exe, in a 32-bit Wine prefix of the build's
# own (made on the first run, a few seconds). Prints inf_check's report; its exit status.
#   wine_inf_check.sh INF_CHECK.EXE FILE.INF
set -euo pipefail
exe=$(realpath "$1") inf=$(realpath "$2")
export WINEPREFIX=${WRP_WINE_PREFIX:-$(dirname "$exe")/wine-prefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine installers on the first run
unset DISPLAY
command -v wine >/dev/null || { echo "wine_inf_check: wine is not installed (Debian: wine wine32)" >&2; exit 1; }
cd "$(dirname "$inf")"
status=0
# A name with a folder: setupapi looks a bare name up in the Windows INF folder.
wine "$exe" ".\\$(basename "$inf")" | tr -d '\r' || status=$?
wineserver -k 2>/dev/null || true  # this prefix's server only
exit $status
