"""MkDocs hooks of the guide (mkdocs.yml).

docs/incoming/ holds texts that other branches hand in for the guide: they
are not pages until they are merged into one, so they stay out of the site
and out of `mkdocs build --strict`'s link checks. A page that is in docs/
but not in the navigation is a warning, which --strict makes an error: no
reader would find it.
"""
import logging

log = logging.getLogger("mkdocs.hooks.guide")


def _incoming(f):
    return f.src_path.replace("\\", "/").startswith("incoming/")


def on_files(files, config):
    for f in list(files):
        if _incoming(f):
            files.remove(f)
    return files


def on_nav(nav, config, files):
    listed = {page.file.src_path for page in nav.pages}
    for f in files.documentation_pages():
        if f.src_path not in listed:
            log.warning("the page %s is not in mkdocs.yml's nav", f.src_path)
    return nav
