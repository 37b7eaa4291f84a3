#!/usr/bin/env bash
# Times whole vantra runs on the bundled example: the plain engine and the
# fast one on 1 and 2 threads, and the exact mode, taking turns so that a
# disturbance hits all alike. Prints median and fastest wall time, the ratio of the medians to
# the plain one, and peak memory (maximum resident set size); says so when a
# classic run's vantra.dat differs from the golden one.
#
#   bench/run_example.sh [repetitions]     (default 7; builds build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${1:-7}

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_TESTS=OFF \
      -DVANTRA_BUILD_BENCH=OFF -DVANTRA_BUILD_GATEWAYS=OFF >/dev/null
cmake --build build/release -j2 --target vantra >/dev/null
exe="$root/build/release/bin/vantra"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/passing-clouds/pv.txt examples/passing-clouds/extinp.txt "$work/"

configs=("plain 1" "fast 1" "fast 2" "exact 2")
declare -A times rss
for ((r = 0; r < reps; ++r)); do
    for c in "${configs[@]}"; do
        read -r engine threads <<<"$c"
        mode=()
        [ "$engine" = exact ] && mode=(--exact)
        out=$( { cd "$work" && VANTRA_ENGINE=$engine VANTRA_THREADS=$threads \
                 /usr/bin/time -f "%e %M" "$exe" "${mode[@]}" >/dev/null; } 2>&1 | tail -1)
        times[$c]+="${out% *} "
        rss[$c]+="${out#* } "
        [ "$engine" = exact ] || cmp -s "$work/vantra.dat" tests/golden/passing-clouds/vantra.dat ||
            echo "$c: vantra.dat differs from the golden output" >&2
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
fastest() { tr ' ' '\n' | grep . | sort -g | head -1; }

plain=$(echo "${times["plain 1"]}" | median)
printf "%-14s %10s %10s %8s %12s\n" "engine" "median s" "fastest s" "speedup" "peak MB"
for c in "${configs[@]}"; do
    m=$(echo "${times[$c]}" | median)
    f=$(echo "${times[$c]}" | fastest)
    kb=$(echo "${rss[$c]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
    printf "%-14s %10.3f %10.3f %7.1fx %12.1f\n" "${c/ /, threads }" "$m" "$f" \
           "$(awk -v p="$plain" -v m="$m" "BEGIN {print p / m}")" "$(awk -v k="$kb" "BEGIN {print k / 1024}")"
done
echo "($reps runs each, $(nproc) hardware threads, load average $(cut -d' ' -f1-3 /proc/loadavg))"
