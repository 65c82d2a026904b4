#!/usr/bin/env bash
# ./dev as a user meets it, on a copy of the script with stand-in build tools (nothing is built):
# what the build prints goes to standard error, standard output carries only the program's own
# output, and the program runs in the user's folder, so that relative paths mean what the user
# meant. WRP_DEV names the script under test.
set -euo pipefail
: "${WRP_DEV:?WRP_DEV must name the ./dev script}"
work=$(mktemp -d "${TMPDIR:-/tmp}/wrp-dev.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

project=$work/project
mkdir -p "$project/build/default/tools/wrpsim" "$project/build/win9x" "$work/bin" "$work/elsewhere"
cp "$WRP_DEV" "$project/dev"
touch "$project/build/default/CMakeCache.txt" "$project/build/win9x/CMakeCache.txt"
# A build that talks on standard output, as the image check's figures do.
cat >"$work/bin/cmake" <<'SH'
#!/bin/sh
echo "[ 50%] Building CXX object"
echo "stack depth: deepest CardFindAdapter 1234 bytes"
SH
printf '#!/bin/sh\necho "install ok installed"\n' >"$work/bin/dpkg-query"
cat >"$project/build/default/tools/wrpsim/wrpsim" <<'SH'
#!/bin/sh
printf '{"folder": "%s", "args": "%s"}\n' "$PWD" "$*"
SH
chmod +x "$work/bin/"* "$project/build/default/tools/wrpsim/wrpsim"

cd "$work/elsewhere"
PATH="$work/bin:$PATH" "$project/dev" run --json --image disc.iso >"$work/out" 2>"$work/err" ||
  fail "./dev run failed: $(cat "$work/err")"
expected="{\"folder\": \"$work/elsewhere\", \"args\": \"--json --image disc.iso\"}"
[ "$(cat "$work/out")" = "$expected" ] || fail "standard output is not the program's alone: $(cat "$work/out")"
grep -q "stack depth: deepest CardFindAdapter" "$work/err" || fail "the build's lines were lost: $(cat "$work/err")"
# Started by a relative path from another folder, help still finds its own list.
help=$(cd "$work" && PATH="$work/bin:$PATH" project/dev help 2>&1) || fail "./dev help by a relative path failed: $help"
case "$help" in *"./dev test"*) ;; *) fail "./dev help by a relative path printed: $help" ;; esac
echo "PASS"
