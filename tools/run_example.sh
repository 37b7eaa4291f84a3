#!/usr/bin/env bash
# Builds vantra and runs it on the bundled example in a scratch directory.
# Usage: run_example.sh [EXAMPLE [VANTRA-OPTION...]], e.g. passing-clouds --exact
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
example=${1:-passing-clouds}
shift || true

# The compiler, CMake and L-BFGS-B (with the reference BLAS and LAPACK it is
# linked with, and the Fortran runtime); libmodbus, which the build's plant
# programs need to configure.
./tools/install_packages.sh g++ cmake make liblbfgsb-dev libblas-dev liblapack-dev gfortran \
    libmodbus-dev pkg-config

# A lean build of vantra alone, in a folder of its own: the options it turns
# off stay out of build/release, where the guide's build makes everything.
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_TESTS=OFF \
      -DVANTRA_BUILD_BENCH=OFF -DVANTRA_BUILD_GATEWAYS=OFF -DVANTRA_BUILD_PYTHON=OFF >/dev/null
cmake --build build/example -j2 --target vantra >/dev/null

run="$root/run/$example"
rm -rf "$run"
mkdir -p "$run"
cp "examples/$example/pv.txt" "examples/$example/extinp.txt" "$run/"
cd "$run"
"$root/build/example/bin/vantra" "$@"
echo
echo "Results in $run: vantra.dat (schedule and temperatures), time.dat (cost per iteration), sizes.dat"
