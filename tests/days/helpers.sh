# What the vantra-days tests share: checks, a scratch folder cleaned up at
# the end (cleanup_steps, run last to first), day folders and the golden
# run. Sourced after setting case_name, vantra_days, vantra and source_dir.

example=$source_dir/examples/passing-clouds
golden=$source_dir/tests/golden/passing-clouds

failures=0
check() { # description, command...
    local what=$1
    shift
    if "$@"; then
        printf 'ok    %s\n' "$what"
    else
        printf 'FAIL  %s\n' "$what"
        failures=$((failures + 1))
        return 1
    fi
}
skip() {
    printf 'SKIP  %s\n' "$1"
    exit 77
}
finish() {
    printf '%s: %d failed checks\n' "$case_name" "$failures"
    ((failures == 0))
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantra-days-test.XXXXXX") && scratch=$(cd "$scratch" && pwd -P)
cleanup_steps=("rm -rf -- '$scratch'")
run_cleanup() {
    local i
    for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}"; done
}
trap run_cleanup EXIT
# Interrupted (Ctrl-C, kill): the cleanup runs as soon as the command in
# hand has ended, and the test ends there.
trap 'exit 130' INT
trap 'exit 143' TERM
# parallel keeps its own files in ~/.parallel: the test's stay in the scratch.
export HOME=$scratch/home
mkdir -p "$HOME"
unset VANTRA VANTRA_THREADS VANTRA_ENGINE

parallel --version 2>/dev/null | head -n 1 | grep -q '^GNU parallel' ||
    skip "GNU parallel is not installed (apt-get install parallel)"

# "iterations,final_cost" of the golden run, as the summary must show them.
golden_last=$(awk '{ sub(/\r$/, "") } NF >= 3 { n = $1; c = $3 } END { printf "%.0f,%s", n, c }' \
    "$golden/time.dat")
number='[0-9]+(\.[0-9]+)?'

make_day() { # folder [pv.txt content]
    mkdir -p -- "$1"
    cp "$example/extinp.txt" "$1/"
    if (($# > 1)); then printf '%s\n' "$2" >"$1/pv.txt"; else cp "$example/pv.txt" "$1/"; fi
}

# The summary line of one day matches: day field as written in CSV, the
# rest, then a wall time in seconds (or nothing).
summary_line_is() { # summary, line number, expected fields but wall_s, wall pattern
    local line
    line=$(sed -n "$2p" "$1")
    [[ $line =~ ^"$3",$4$ ]] || {
        printf '      line %d: %s\n' "$2" "$line"
        return 1
    }
}

same_results_as_golden() { # day folder
    cmp -s "$1/vantra.dat" "$golden/vantra.dat" && cmp -s "$1/sizes.dat" "$golden/sizes.dat" &&
        [ "$(wc -l <"$1/time.dat")" == "$(wc -l <"$golden/time.dat")" ]
}

# What vantra itself says and returns on a broken day.
direct_run() { # day folder; sets direct_status and direct_console
    local copy=$scratch/direct
    rm -rf "$copy" && mkdir -p "$copy" && cp "$1/pv.txt" "$1/extinp.txt" "$copy/"
    (cd "$copy" && "$vantra" >console 2>&1)
    direct_status=$?
    direct_console=$(cat "$copy/console")
}
