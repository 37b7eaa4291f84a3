#!/usr/bin/env bash
# test_install.sh BUILD_DIR PYTHON GUIDE_PAGE
# cmake --install puts the Python package where PYTHON finds it: under /usr
# and /usr/local (into a DESTDIR here) in a folder of PYTHON's own sys.path,
# and under any other prefix where the PYTHONPATH line of the guide's page on installing says.
set -uo pipefail
build_dir=$1 python=$2 guide=$3
# shellcheck source=tests/readme/checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/../readme/checks.sh"

# The folder of the installed package's __init__.py under root, or nothing.
installed_dir() {
    local init
    init=$(find "$1" -path '*/vantra/__init__.py' -print -quit)
    [ -n "$init" ] && dirname "$(dirname "$init")"
}

for prefix in /usr/local /usr; do
    dest=$scratch/dest${prefix//\//-}
    DESTDIR=$dest cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log"; fail "DESTDIR=$dest cmake --install --prefix $prefix"; continue; }
    folder=$(installed_dir "$dest")
    [ -n "$folder" ] || { fail "prefix $prefix: no vantra/__init__.py installed"; continue; }
    folder=${folder#"$dest"}
    # The interpreter's own answer: the folders it searches, started plainly.
    env -u PYTHONPATH "$python" -c 'import sys; print("\n".join(sys.path))' >"$scratch/path"
    grep -qxF "$folder" "$scratch/path" ||
        fail "prefix $prefix: the package went to $folder, which $python does not search:
$(cat "$scratch/path")"
    # Imported from there, as if DESTDIR were the root: that folder of
    # sys.path in DESTDIR just before the real one (which may hold NumPy).
    env -u PYTHONPATH "$python" -c "
import sys
sys.path.insert(sys.path.index('$folder'), '$dest$folder')
import numpy, vantra
assert vantra.__file__.startswith('$dest$folder/vantra/'), vantra.__file__
assert vantra.cost(numpy.full(180, 0.004), *vantra.read_day('$(dirname "$guide")/../examples/passing-clouds')) > 0
" || fail "prefix $prefix: import vantra from $dest$folder"
done

# Any other prefix: the guide's line for /opt/vantra.
line=$(grep -m1 -o 'PYTHONPATH=/opt/vantra/[^` ]*' "$guide")
[ -n "$line" ] || fail "no PYTHONPATH=/opt/vantra/... in $guide"
prefix=$scratch/opt/vantra
cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install --prefix $prefix"; }
PYTHONPATH=$prefix${line#PYTHONPATH=/opt/vantra} "$python" -c "
import vantra
assert vantra.__file__.startswith('$prefix/'), vantra.__file__" ||
    fail "with ${line/\/opt\/vantra/$prefix}, import vantra"

[ "$failures" == 0 ] && echo "the installed package imports under /usr/local, /usr and another prefix"
exit $((failures > 0))
