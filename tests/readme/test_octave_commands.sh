#!/usr/bin/env bash
# test_octave_commands.sh SOURCE_DIR
# The octave-cli commands under "Plotting a run and simulating the field", as
# written there, in a new account (an empty HOME) with the golden run as
# run/passing-clouds: exit status 0, no "error:", no "warning:" (the toolkit's
# notice, Ghostscript missing) and no stray "ans =": the tools print nothing
# but their own lines.
set -uo pipefail
source_dir=$1
command -v octave-cli >/dev/null || { echo "SKIP: octave-cli is missing"; exit 77; }
command -v gnuplot >/dev/null || { echo "SKIP: gnuplot is missing (gnuplot-nox)"; exit 77; }
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

mapfile -t commands < <(sed -n '/^## Plotting a run and simulating the field/,/^## /p' \
    "$source_dir/docs/plugins.md" | grep '^octave-cli ')
((${#commands[@]})) ||
    fail "no octave-cli command under '## Plotting a run and simulating the field' in docs/plugins.md"
ln -s "$source_dir/tools" "$scratch/tools"
mkdir -p "$scratch/run/passing-clouds" "$scratch/home"
cp "$source_dir/tests/golden/passing-clouds/vantra.dat" "$source_dir/tests/golden/passing-clouds/time.dat" \
    "$scratch/run/passing-clouds/"
for command in "${commands[@]}"; do
    echo "running: $command"
    (cd "$scratch" && HOME=$scratch/home timeout 120 bash -c "$command" >out 2>&1)
    status=$?
    [ "$status" == 0 ] || fail "exit status $status: $command"
    ! grep -q 'error:' "$scratch/out" || fail "an error message: $(grep 'error:' "$scratch/out")"
    ! grep -q 'warning:' "$scratch/out" || fail "a warning: $(grep 'warning:' "$scratch/out")"
    ! grep -q 'ans =' "$scratch/out" || fail "a stray result: $(grep 'ans =' "$scratch/out")"
    ((failures == 0)) || cat "$scratch/out"
done
[ -s "$scratch/run.png" ] || fail "no run.png"
echo "$failures failed checks"
((failures == 0))
