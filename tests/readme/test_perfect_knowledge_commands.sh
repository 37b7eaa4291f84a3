#!/usr/bin/env bash
# test_perfect_knowledge_commands.sh SOURCE_DIR BUILD_DIR
# The commands under "The best any controller could do", as written there but
# in a scratch folder instead of /tmp, from the root of a copy of the tree
# whose build/release is this build: the plan of perfect knowledge is made
# and run open loop by the plant, with nothing but the build on the way.
set -uo pipefail
source_dir=$1 build_dir=$2
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

block=$(sed -n '/^## The best any controller could do/,/^## /p' "$source_dir/docs/plant.md" |
    awk '/^```sh/ { inside = 1; text = ""; next }
         /^```/ { if (inside && text ~ /--state-at/) { printf "%s", text; exit } inside = 0; next }
         inside { text = text $0 "\n" }')
[ -n "$block" ] || { echo "FAIL: no sh block with --state-at under '## The best any controller could do' in docs/plant.md"; exit 1; }
block=${block//\/tmp\//$scratch\/}
tree=$scratch/tree
mkdir -p "$tree/build" "$tree/tests/control"
cp -r "$source_dir/tests/control/days" "$tree/tests/control/"
ln -s "$build_dir" "$tree/build/release"
printf '%s\n' "$block"
# Only what the build provides: no vantra program on PATH.
path=$(printf '%s' "$PATH" | tr ':' '\n' | while IFS= read -r d; do
    [ -n "$d" ] && [ ! -x "$d/vantra" ] && [ ! -x "$d/vantra-plant" ] && printf '%s:' "$d"; done)
(cd "$tree" && PATH=${path%:} timeout 60 bash -e -c "$block" </dev/null >"$scratch/out" 2>&1)
status=$?
[ "$status" == 0 ] || fail "the commands ended with exit status $status"
[ -s "$scratch/plan/state.txt" ] || fail "no true state written by the plant"
[ -s "$scratch/plan/vantra.dat" ] || fail "no plan made"
trace_lines=$(grep -vc '^#' "$scratch/plant/plant-trace.txt" 2>/dev/null)
[ "${trace_lines:-0}" -gt 300 ] || fail "the plant did not run the plan open loop for an hour"
((failures == 0)) || cat "$scratch/out"
echo "$failures failed checks"
((failures == 0))
