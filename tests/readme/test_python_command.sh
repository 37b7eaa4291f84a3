#!/usr/bin/env bash
# test_python_command.sh SOURCE_DIR BUILD_DIR
# The guide's command for the Python package's tests, as written there, run
# from the repository root with this build in place of build/release: it
# must import the built package (not the source folder vantra/) and pass.
# A few tests only: ctest's own `python` test runs them all.
set -uo pipefail
source_dir=$1 build_dir=$2

# The command on the guide's page of the Python package, its continuation
# lines joined.
command=$(cat "$source_dir/docs/python.md" |
    awk '/^```sh/ { block = 1; text = ""; next }
         /^```/ { if (block && text ~ /-m pytest tests\/python/) { print text; exit } block = 0; next }
         block { sub(/\\$/, ""); text = text $0 }')
if [ -z "$command" ]; then
    echo "FAIL: no command with '-m pytest tests/python' in docs/python.md"
    exit 1
fi
# The section's plots go to files of the reader's own, never over a picture
# the tree ships (docs/python_plot.png).
targets=$(cat "$source_dir/docs/python.md" |
    grep -o 'file="[^"]*"' | sed 's/^file="\(.*\)"$/\1/')
for target in $targets; do
    if [ -e "$source_dir/$target" ]; then
        echo "FAIL: the guide's Python example saves over $target, which the tree ships"
        exit 1
    fi
done
command=${command//build\/release\//$build_dir/}
echo "running: $command"
cd "$source_dir" || exit 1
# The tests of read_day and of the program's iteration 0, beside the tests'
# own files: nothing is written into the tree.
PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg bash -c "$command -p no:cacheprovider -q -k 'day_warnings or iteration_0'"
