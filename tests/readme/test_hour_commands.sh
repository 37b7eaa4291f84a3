#!/usr/bin/env bash
# test_hour_commands.sh SOURCE_DIR BUILD_DIR
# The commands under "An hour against vantra-plant", as written there but two
# plant minutes long and in a scratch folder instead of /tmp, from the root of
# a copy of the tree whose build/release is this build: the controller never
# has to reach for a PLC that is not there yet, and ends well.
set -uo pipefail
source_dir=$1 build_dir=$2
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

block=$(sed -n '/^## An hour against vantra-plant/,/^## /p' "$source_dir/docs/control.md" |
    awk '/^```sh/ { inside = 1; next } /^```/ { if (inside) exit } inside' |
    grep -v 'plot_control.py')
[ -n "$block" ] || { echo "FAIL: no sh block under '## An hour against vantra-plant' in docs/control.md"; exit 1; }
block=${block//\/tmp\//$scratch\/}
block=${block//--minutes 61/--minutes 3}
block=${block//--until 12:00/--until 11:02}
[[ $block == *"--until 11:02"* && $block == *"--minutes 3"* ]] ||
    { echo "FAIL: the commands no longer name --minutes 61 and --until 12:00"; exit 1; }
tree=$scratch/tree
mkdir -p "$tree/build" "$tree/examples"
cp -r "$source_dir/examples/passing-clouds" "$tree/examples/"
ln -s "$build_dir" "$tree/build/release"
printf '%s\n' "$block"
# The plant's port is the guide's: another test's plant may hold it for a moment.
(cd "$tree" && timeout 60 bash -e -c "$block; kill \$(jobs -p) 2>/dev/null; true" </dev/null >"$scratch/out" 2>&1)
status=$?
[ "$status" == 0 ] || fail "the commands ended with exit status $status"
! grep -q 'cannot reach the PLC' "$scratch/out" || fail "the controller started before the plant listened"
grep -q ' ok$' "$scratch/loop/control.log" 2>/dev/null || fail "no period ok in control.log"
((failures == 0)) || cat "$scratch/out"
echo "$failures failed checks"
((failures == 0))
