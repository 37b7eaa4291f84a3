#!/usr/bin/env bash
# The tables of bench/README.md for this machine: the classic run, the exact
# run and vantra-control's period on 1, 2, 4 and all cores. Each row is
# pinned to cores 0..N-1 with taskset and runs with VANTRA_THREADS=N; the
# configurations take turns so that a disturbance of a shared machine hits
# all alike. Prints a Markdown table: median wall and CPU (user + system)
# seconds of whole vantra processes on the bundled example, and
# control_bench's median and worst period; says so when a classic run's
# vantra.dat differs from the golden one.
#
#   bench/tables.sh [repetitions]     (default 7; builds build/tables)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${1:-7}

cmake -S . -B build/tables -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_TESTS=OFF \
      -DVANTRA_BUILD_GATEWAYS=OFF -DVANTRA_BUILD_PYTHON=OFF -DVANTRA_BUILD_VIEW=OFF >/dev/null
cmake --build build/tables -j3 --target vantra control_bench >/dev/null
exe="$root/build/tables/bin/vantra"
control="$root/build/tables/bench/control_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/passing-clouds/pv.txt examples/passing-clouds/extinp.txt "$work/"

all=$(nproc)
counts=()
for n in 1 2 4 "$all"; do
    [ "$n" -le "$all" ] && [[ " ${counts[*]} " != *" $n "* ]] && counts+=("$n")
done

declare -A wall cpu
TIMEFORMAT='%3R %3U %3S'  # bash's time: wall, user and system seconds of the run
for ((r = 0; r < reps; ++r)); do
    for n in "${counts[@]}"; do
        for mode in classic exact; do
            args=()
            [ "$mode" = exact ] && args=(--exact)
            out=$( { time (cd "$work" && VANTRA_THREADS=$n taskset -c "0-$((n - 1))" "$exe" \
                           "${args[@]}" >/dev/null 2>&1); } 2>&1)
            read -r e u s <<<"$out"
            wall[$mode $n]+="$e "
            cpu[$mode $n]+="$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}') "
            [ "$mode" = exact ] || cmp -s "$work/vantra.dat" tests/golden/passing-clouds/vantra.dat ||
                echo "classic on $n cores: vantra.dat differs from the golden output" >&2
        done
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# A counter of control_bench (seconds, with benchmark's m or u) in milliseconds.
counter_ms() {
    sed -n "s/.*$1=\([0-9.e+-]*\)\([mu]\?\).*/\1 \2/p" <<<"$2" |
        awk '{f = $2 == "m" ? 1 : ($2 == "u" ? 1e-3 : 1e3); printf "%.1f", $1 * f}'
}

# One hour of periods per core count: its own median and worst period.
declare -A period
for n in "${counts[@]}"; do
    line=$(VANTRA_THREADS=$n taskset -c "0-$((n - 1))" "$control" 2>/dev/null | grep ControlHour)
    period[$n]="$(counter_ms median_s "$line") | $(counter_ms worst_s "$line")"
done

isa=baseline
grep -qw avx2 /proc/cpuinfo && isa=avx2
grep -qw avx512f /proc/cpuinfo && isa=avx512
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "**$model, $all cores, instruction-set path $isa, $(date -u +%Y-%m-%d).**"
echo "Medians of $reps runs of the bundled example, pinned to the first N cores with VANTRA_THREADS=N;"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| cores | classic wall s | classic cpu s | exact wall s | exact cpu s | period median ms | period worst ms |"
echo "|---|---|---|---|---|---|---|"
for n in "${counts[@]}"; do
    printf "| %s | %.3f | %.3f | %.3f | %.3f | %s |\n" "$n" \
        "$(echo "${wall[classic $n]}" | median)" "$(echo "${cpu[classic $n]}" | median)" \
        "$(echo "${wall[exact $n]}" | median)" "$(echo "${cpu[exact $n]}" | median)" "${period[$n]}"
done
