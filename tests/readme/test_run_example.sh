#!/usr/bin/env bash
# test_run_example.sh SOURCE_DIR
# The README's first command (tools/run_example.sh) and then the build command
# of the guide's page on installing in one copy of the tree: the documented build
# must still make what the guide says it makes (plug-ins, tests, benchmarks, the
# Python package), whatever the example's lean build switched off. Configure
# steps only: `cmake --build` builds nothing here, so the example's own run of
# vantra fails, after its configure step.
set -uo pipefail
source_dir=$1
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

tree=$scratch/tree
mkdir "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./run --exclude=./.git -cf - . | tar -C "$tree" -xf -

real_cmake=$(command -v cmake)
mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<STUB
#!/bin/sh
[ "\$1" = --build ] && exit 0
exec "$real_cmake" "\$@"
STUB
chmod +x "$scratch/bin/cmake"

cd "$tree" || exit 1
PATH=$scratch/bin:$PATH ./tools/run_example.sh >example.log 2>&1
lean=$(grep -l '^VANTRA_BUILD_TESTS:BOOL=OFF' build/*/CMakeCache.txt 2>/dev/null)
[ -n "$lean" ] || { cat example.log; fail "run_example.sh configured no lean build under build/"; }

# The first configure line of "Installing", as written there.
line=$(grep -m1 '^cmake -S ' docs/installing.md)
[ -n "$line" ] || { fail "no 'cmake -S' line in docs/installing.md"; exit 1; }
read -ra words <<<"${line%%#*}"
dir=
for ((i = 0; i < ${#words[@]} - 1; i++)); do
    [ "${words[i]}" == -B ] && dir=${words[i + 1]}
done
"${words[@]}" >configure.log 2>&1 || { cat configure.log; fail "the guide's configure: $line"; }
for option in VANTRA_BUILD_GATEWAYS VANTRA_BUILD_TESTS VANTRA_BUILD_BENCH VANTRA_BUILD_PYTHON; do
    value=$(sed -n "s/^$option:BOOL=//p" "$dir/CMakeCache.txt")
    [ "$value" == ON ] || fail "after run_example.sh, '$line' leaves $option=$value in $dir"
done
[ "$failures" == 0 ] && echo "run_example.sh's build and the guide's build do not share options"
exit $((failures > 0))
