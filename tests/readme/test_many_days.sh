#!/usr/bin/env bash
# test_many_days.sh SOURCE_DIR BUILD_DIR
# The first commands of the guide's page "Many days at once", as written
# there, from the root of a copy of the tree whose build/release is this
# build: every day ok, both summaries written.
set -uo pipefail
source_dir=$1 build_dir=$2
parallel --version 2>/dev/null | head -n 1 | grep -q '^GNU parallel' ||
    { echo "SKIP: GNU parallel is not installed"; exit 77; }
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

block=$(cat "$source_dir/docs/days.md" |
    awk '/^```sh/ { inside = 1; next } /^```/ { if (inside) exit } inside')
[ -n "$block" ] || { echo "FAIL: no sh block in docs/days.md"; exit 1; }
tree=$scratch/tree
mkdir -p "$tree/build"
tar -C "$source_dir" --exclude=./build --exclude=./run --exclude=./days --exclude=./.git -cf - . |
    tar -C "$tree" -xf -
ln -s "$build_dir" "$tree/build/release"
printf '%s\n' "$block"
(cd "$tree" && VANTRA_THREADS=1 timeout 120 bash -e -c "$block" </dev/null >"$scratch/out" 2>&1)
status=$?
[ "$status" == 0 ] || { cat "$scratch/out"; fail "the commands ended with exit status $status"; }
for summary in summary.csv exact.csv; do
    [ "$(grep -c ',ok,' "$tree/$summary" 2>/dev/null)" == 2 ] || fail "$summary: not two days ok"
done
echo "$failures failed checks"
((failures == 0))
