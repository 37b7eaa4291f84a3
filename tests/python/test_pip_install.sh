#!/usr/bin/env bash
# test_pip_install.sh SOURCE_DIR
# `pip install .` from the clone into a fresh venv that sees Debian's NumPy
# and SciPy, then the Python tests against that installed package (not the
# build tree's; VANTRA_EXE and the others name the programs they compare
# with, as for ctest's test python); then `python3 -m build` (sdist, and the
# wheel built from it) and the wheel installed into a second venv.
set -uo pipefail
source_dir=$1
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/../readme/checks.sh"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg
unset PYTHONPATH

# The package of the venv's interpreter imports from the venv, with NumPy.
check_import() { # venv
    (cd "$scratch" && "$1/bin/python" -c "
import numpy, vantra
assert vantra.__file__.startswith('$1/'), vantra.__file__
assert vantra.cost(numpy.full(180, 0.004), *vantra.read_day('$source_dir/examples/passing-clouds')) > 0
")
}

/usr/bin/python3 -m venv --system-site-packages "$scratch/venv" || fail "python3 -m venv"
# In the default build folder, build/wheel, as in the sdist below: the same
# paths relative to it, so that ccache finds what either compiled before.
(cd "$source_dir" && "$scratch/venv/bin/pip" install . >"$scratch/pip.log" 2>&1) ||
    { tail -40 "$scratch/pip.log"; fail "pip install . into a fresh venv"; }
check_import "$scratch/venv" || fail "import vantra from the venv after pip install ."
shown=$("$scratch/venv/bin/pip" show vantra 2>&1)
grep -qx 'Requires: numpy' <<<"$shown" || fail "pip show vantra: numpy is not its requirement: $shown"

# The whole Python suite, against the installed package: run from the
# scratch folder, where neither the source's vantra/ nor the build tree is
# on the path.
(cd "$scratch" && "$scratch/venv/bin/python" -m pytest -p no:cacheprovider -q "$source_dir/tests/python") ||
    fail "the Python tests against the package pip installed"

# python3 -m build: the sdist, then the wheel from it, each in an isolated
# environment that needs nothing from an index.
(cd "$source_dir" && /usr/bin/python3 -m build --outdir "$scratch/dist" . >"$scratch/build.log" 2>&1) ||
    { tail -40 "$scratch/build.log"; fail "python3 -m build"; }
wheel=$(ls "$scratch"/dist/vantra-*.whl 2>/dev/null)
ls "$scratch"/dist/vantra-*.tar.gz >/dev/null 2>&1 || fail "python3 -m build made no sdist"
if [ -n "$wheel" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$scratch/venv2" || fail "python3 -m venv"
    "$scratch/venv2/bin/pip" install "$wheel" >"$scratch/pip2.log" 2>&1 ||
        { cat "$scratch/pip2.log"; fail "pip install $(basename "$wheel")"; }
    check_import "$scratch/venv2" || fail "import vantra from the venv after pip install of the wheel"
else
    fail "python3 -m build made no wheel"
fi

[ "$failures" == 0 ] && echo "pip install . and the wheel of python3 -m build give a working import vantra"
exit $((failures > 0))
