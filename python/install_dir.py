"""Prints where a package installed under PREFIX goes for this interpreter,
relative to PREFIX.

    python3 install_dir.py PREFIX

A folder that the interpreter searches by itself when there is one under
PREFIX (Debian's python3: lib/python3.X/dist-packages under /usr/local,
lib/python3/dist-packages under /usr), else the one its install scheme names
for PREFIX (Debian's deb_system scheme: lib/python3/dist-packages; elsewhere
lib/python3.X/site-packages), which then has to go on PYTHONPATH.
"""
import os
import site
import sys
import sysconfig

prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
searched = site.getsitepackages() if hasattr(site, "getsitepackages") else []
searched += [p for p in sys.path if p.endswith(("site-packages", "dist-packages"))]
for folder in searched:
    relative = os.path.relpath(os.path.normpath(folder), prefix)
    # /usr/local/lib/... is under /usr too, but not one of /usr's own folders.
    if relative.split(os.sep)[0] in ("lib", "lib64", sys.platlibdir):
        print(relative)
        sys.exit(0)
scheme = "deb_system" if "deb_system" in sysconfig.get_scheme_names() else "posix_prefix"
folder = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(folder, prefix))
