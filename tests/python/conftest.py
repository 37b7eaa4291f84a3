"""The bundled day and the programs the package is compared with.

ctest sets VANTRA_EXE (the vantra program), VANTRA_ESTIMATE_EXE
(vantra-estimate) and, where it is built, VANTRA_MODEL_PROBE (the field
model evaluated directly); tests that need a missing one are skipped.
"""

import os
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import vantra

# Run from the repository root without the build tree's package on
# PYTHONPATH, `import vantra` finds the program's source folder vantra/ as a
# namespace package: say so rather than fail in every test.
if not hasattr(vantra, "read_day"):
    raise pytest.UsageError(
        f"import vantra found {list(getattr(vantra, '__path__', []))}, not the built package: "
        "put the build tree's python folder on PYTHONPATH "
        "(PYTHONPATH=build/release/python /usr/bin/python3 -m pytest tests/python)"
    )

SOURCE = Path(__file__).resolve().parents[2]
EXAMPLE = SOURCE / "examples" / "passing-clouds"
GOLDEN = SOURCE / "tests" / "golden" / "passing-clouds"


@pytest.fixture(scope="session")
def day():
    p, ext = vantra.read_day(EXAMPLE)
    return SimpleNamespace(p=p, ext=ext, u0=np.full(180, 0.004))


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} not set")
    return path


@pytest.fixture(scope="session")
def vantra_exe():
    return _program("VANTRA_EXE")


@pytest.fixture(scope="session")
def estimate_exe():
    return _program("VANTRA_ESTIMATE_EXE")


@pytest.fixture(scope="session")
def model_probe():
    return _program("VANTRA_MODEL_PROBE")


def run_program(exe, folder, *args):
    """vantra in `folder`; its console output."""
    done = subprocess.run([exe, *args], cwd=folder, capture_output=True, text=True, check=True)
    return done.stdout


def write_day(folder, p, ext):
    folder.mkdir(exist_ok=True)
    np.savetxt(folder / "pv.txt", p, fmt="%.17g")
    np.savetxt(folder / "extinp.txt", ext, fmt="%.17g")
    return folder


def e_field(value):
    """A number as the result files and the progress table print it: 0.dddddd E+xx."""
    mantissa, exponent = f"{abs(value):.5e}".split("e")
    sign = "-" if value < 0 else ""
    return f"{sign}0.{mantissa.replace('.', '')}E{int(exponent) + 1:+03d}"


def fifteen(value):
    """A cost as time.dat prints it, fifteen significant digits."""
    return float(f"{value:.14e}")
