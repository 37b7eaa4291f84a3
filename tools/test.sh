#!/usr/bin/env bash
# Installs what the tests need (Debian packages, skipped when present),
# builds everything and runs every test.
#     tools/test.sh             every stage below
#     tools/test.sh --package   only the Debian package: tools/build_deb.sh
#                               (a build of its own, with Debian's flags), then
#                               the test in a clean Debian root (label package),
#                               which the run above leaves out
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --package ]; then
    # debhelper, lintian and the rest come with tools/build_deb.sh,
    # debootstrap with the test.
    ./tools/build_deb.sh
    ./tools/install_packages.sh g++ cmake ninja-build libgtest-dev debootstrap
    CMAKE_GENERATOR=Ninja cmake -S . -B build/package-test -DVANTRA_BUILD_BENCH=OFF >/dev/null
    exec ctest --test-dir build/package-test --output-on-failure -L package
fi

# Octave builds and hosts the plug-ins in their tests; gnuplot and a font let
# the plot tools write PNGs without a display.
# clang and its runtime libraries (libFuzzer among them) build the fuzz targets.
# The Python package builds for Debian's python3 with pybind11; its tests
# use pytest, SciPy and matplotlib; python3-build makes its wheel. logrotate
# rotates the controller's logs in their test.
# vantra-days runs on GNU parallel (whose ssh mode needs bzip2 here); its test
# adds hosts through sshd of its own, and its Slurm test runs a one-node Slurm
# (slurmctld, slurmd, munged).
# The fieldbus library speaks Modbus TCP through libmodbus, found by pkg-config.
# bench/exact_methods compares the bounded quasi-Newton methods of NLopt: built
# only where NLopt is, so installed here for the build to compile it.
# vantra-control's view serves HTTP with libmicrohttpd; the build fetches the
# page's charting library with npm; its tests load the page in Chromium and
# scrape it with Prometheus. The guide is built with MkDocs (Material theme,
# pymdownx for the unit it includes).
packages=(g++ cmake make ninja-build ccache libgtest-dev libgmock-dev libbenchmark-dev liblbfgsb-dev
          libblas-dev liblapack-dev gfortran libnlopt-dev libnlopt-cxx-dev
          octave liboctave-dev gnuplot-nox fonts-freefont-otf clang libclang-rt-dev
          parallel bzip2 openssh-server openssh-client slurm-wlm munge libmodbus-dev pkg-config
          python3-dev python3-numpy pybind11-dev python3-pytest python3-scipy python3-matplotlib
          python3-venv python3-build logrotate
          libmicrohttpd-dev chromium prometheus
          mkdocs mkdocs-material python3-pymdownx)
# npm (with Node.js) from Debian only where no npm is installed: another
# Node.js build brings its own and conflicts with Debian's.
command -v npm >/dev/null || packages+=(npm)
./tools/install_packages.sh "${packages[@]}"

# ccache keeps what each stage compiled: a run after a change compiles what
# the change touched, the first run everything. Paths below the checkout
# count relative to it, so that another clone finds the same entries.
# Ninja keeps both cores compiling across targets, where make waits for a
# target's libraries before it compiles the target's files (a build folder
# made before keeps its generator).
export CCACHE_BASEDIR=$PWD
configure() { CMAKE_GENERATOR=Ninja cmake -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"; }
# Compiles take every CPU the run may use (two on a machine of two); the
# tests below keep to their own counts.
jobs=$(nproc)

# Every stage runs even when an earlier one has failing tests; each says
# how long it took, so that the run's time can be kept in view.
status=0
started=$SECONDS
took() { echo "== $1: $((SECONDS - started)) s"; started=$SECONDS; }

# Two tests at a time, one a core: the closed loops against vantra-plant
# must not wait for a CPU. The tests labelled waits (the controller's loop
# against a made-up PLC) spend their time on the wall clock with next to no
# CPU: they run apart, all at once.
run_tests() { # build folder, ctest options...
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j2 -LE 'waits|package' "$@" || status=1
    ctest --test-dir "$dir" --output-on-failure -j16 -L waits "$@" || status=1
}

configure -S . -B build/test -DCMAKE_BUILD_TYPE=Release
cmake --build build/test -j"$jobs"
run_tests build/test
took "release build and tests"

# The sanitizer builds: -O1 and line tables only, as the sanitizers advise;
# -O2 with full debug information took twice as long to compile.
sanitizer_flags="-O1 -g1 -DNDEBUG"

# The unit tests (the plug-ins' argument checks in the test host among them)
# and the hostile-input cases again, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
configure -S . -B build/test-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRA_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" \
      -DVANTRA_BUILD_BENCH=OFF -DVANTRA_BUILD_GATEWAYS=ON -DVANTRA_BUILD_PYTHON=OFF
cmake --build build/test-asan -j"$jobs" --target sanitized_tests
# A unit test whose executable that target leaves out would go unseen here:
# the same tests as in the release build.
sanitized() { ctest --test-dir "$1" -N -L 'unit|hostile' | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
if ! diff <(sanitized build/test) <(sanitized build/test-asan); then
    echo "tools/test.sh: tests of label unit or hostile that target sanitized_tests does not build" >&2
    status=1
fi
UBSAN_OPTIONS=print_stacktrace=1 run_tests build/test-asan -L 'unit|hostile'
took "AddressSanitizer build and tests"

# The threaded engine under ThreadSanitizer: the thread pool, batched
# simulations and whole runs on 1 to 3 threads; the exact mode's report
# writer in a whole run; the view's server reading what a loop publishes.
configure -S . -B build/test-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRA_SANITIZE_THREADS=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" \
      -DVANTRA_BUILD_BENCH=OFF -DVANTRA_BUILD_GATEWAYS=OFF -DVANTRA_BUILD_PYTHON=OFF
cmake --build build/test-tsan -j"$jobs" --target vantra test_batched test_fast_engine test_exact \
    test_monitor_http
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/test-tsan --output-on-failure -j2 \
    -R '^(ThreadPool\.|Batched\.(Simulations|Prefetched)|FastEngine\.|ExactMode\.WholeRun|MonitorHttp\.)' || status=1
took "ThreadSanitizer build and tests"

# Fuzz targets: their seed corpora, then a short bounded run of each.
configure -S . -B build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DVANTRA_BUILD_FUZZERS=ON -DVANTRA_BUILD_TESTS=OFF -DVANTRA_BUILD_BENCH=OFF \
      -DVANTRA_BUILD_GATEWAYS=OFF
cmake --build build/test-fuzz -j"$jobs" --target fuzz_reader fuzz_format fuzz_log fuzz_warm_start
ctest --test-dir build/test-fuzz --output-on-failure -j2 -L fuzz || status=1
took "fuzz build and runs"

exit $status
