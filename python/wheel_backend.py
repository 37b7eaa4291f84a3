"""The build backend of `pip install .` and `python3 -m build`: CMake builds
the binding module for the interpreter that runs this backend, and the
package's folder as the build tree lays it out becomes the wheel.

Only the standard library is used, so that pip needs nothing from an index:
CMake, a C++ compiler, pybind11 and NumPy come from the system (Debian:
cmake g++ pybind11-dev python3-numpy, the last visible to the interpreter,
e.g. in a venv made with --system-site-packages).

config_settings (pip: --config-settings KEY=VALUE; build: -C KEY=VALUE):
  build-dir   the CMake build folder (default: build/wheel in the source tree)
  jobs        parallel compile jobs (default 2)
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
# Files copied from the build tree's package folder into the wheel.
PACKAGE_FILES = ("__init__.py", "__init__.pyi", "_checks.py", "_plot.py", "_core.pyi", "py.typed")


def _project():
    with open(SOURCE / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    # One version for the programs and the package: CMake's.
    text = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*vantra\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"{SOURCE / 'CMakeLists.txt'}: no project(vantra VERSION ...) line")
    project["version"] = found.group(1)
    return project


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        "License: MIT",
    ]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, deps in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in deps]
    return "\n".join(lines) + "\n"


def _tag():
    # The module is built for this interpreter's ABI and this platform only.
    version = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{version}-{version}-{platform}"


def _dist_info(project):
    return f"{project['name']}-{project['version']}.dist-info"


def _write_metadata_folder(folder, project):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(project))
    (folder / "WHEEL").write_text(
        f"Wheel-Version: 1.0\nGenerator: vantra wheel_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"
    )
    shutil.copyfile(SOURCE / "LICENSE", folder / "LICENSE")


def _clean_environment():
    # pip's isolated build environment hides the system's site-packages
    # (NumPy) from the interpreter: CMake asks it with the caller's view.
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONNOUSERSITE", "PYTHONHOME"):
        env.pop(name, None)
    env.setdefault("CCACHE_BASEDIR", str(SOURCE))
    return env


def _interpreter(env):
    # The module is built for this interpreter's version; CMake asks the
    # interpreter for NumPy, which an isolated build environment (python3 -m
    # build without --no-isolation) lacks while the interpreter it was made
    # from has it.
    candidates = [sys.executable, getattr(sys, "_base_executable", sys.executable)]
    for exe in candidates:
        if subprocess.run([exe, "-c", "import numpy, sys; sys.exit(sys.version_info[:2] != %r)"
                           % (tuple(sys.version_info[:2]),)], env=env, capture_output=True).returncode == 0:
            return exe
    raise RuntimeError(
        f"{sys.executable}: NumPy is needed to build the binding module (Debian: apt-get install "
        "python3-numpy; a venv made with --system-site-packages sees it)")


def _build_module(config_settings):
    settings = config_settings or {}
    build_dir = Path(settings.get("build-dir", SOURCE / "build" / "wheel")).resolve()
    jobs = str(settings.get("jobs", "2"))
    env = _clean_environment()
    configure = [
        "cmake", "-S", str(SOURCE), "-B", str(build_dir),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DVANTRA_BUILD_TESTS=OFF", "-DVANTRA_BUILD_BENCH=OFF",
        "-DVANTRA_BUILD_GATEWAYS=OFF", "-DVANTRA_BUILD_VIEW=OFF",
        f"-DPython3_EXECUTABLE={_interpreter(env)}",
    ]
    if not (build_dir / "CMakeCache.txt").exists():
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    subprocess.run(configure, check=True, env=env, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "vantra_python"],
                   check=True, env=env, stdout=sys.stderr)
    package = build_dir / "python" / "vantra"
    modules = sorted(package.glob("_core*.so"))
    if len(modules) != 1:
        raise RuntimeError(
            f"{package}: {len(modules)} binding modules _core*.so after the build, one expected "
            "(CMake's configure output says why the Python package was not built)")
    return package, modules[0]


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    name = _dist_info(project)
    _write_metadata_folder(Path(metadata_directory) / name, project)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    package, module = _build_module(config_settings)
    files = [(f"vantra/{f}", package / f) for f in PACKAGE_FILES] + [(f"vantra/{module.name}", module)]
    with tempfile.TemporaryDirectory() as scratch:
        info = _dist_info(project)
        _write_metadata_folder(Path(scratch) / info, project)
        files += [(f"{info}/{f}", Path(scratch) / info / f) for f in ("METADATA", "WHEEL", "LICENSE")]
        wheel_name = f"{project['name']}-{project['version']}-{_tag()}.whl"
        record = []
        with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, path in files:
                data = path.read_bytes()
                info_entry = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
                info_entry.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
                info_entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info_entry, data)
                record.append(_record_line(name, data))
            record.append(f"{info}/RECORD,,")
            wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return wheel_name


def _source_files():
    # The files of the checkout, or of the unpacked sdist this was built from.
    try:
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                cwd=SOURCE, check=True, capture_output=True).stdout
        names = [n for n in listed.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = [str(p.relative_to(SOURCE)) for p in SOURCE.rglob("*")
                 if p.is_file() and p.relative_to(SOURCE).parts[0] not in ("build", ".git")]
    return sorted(n for n in names if (SOURCE / n).is_file())


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    name = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for file in _source_files():
            sdist.add(SOURCE / file, arcname=f"{base}/{file}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(data))
    return name
