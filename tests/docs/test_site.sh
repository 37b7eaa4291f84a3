#!/usr/bin/env bash
# test_site.sh SOURCE_DIR SITE_DIR
# The guide builds as a site with every page in the navigation and every link
# between pages, to places on them and to pictures whole: mkdocs build --strict,
# into SITE_DIR.
set -euo pipefail
source_dir=$1 site_dir=$2
if ! command -v mkdocs >/dev/null; then
    echo "SKIP: no mkdocs (Debian: apt-get install mkdocs mkdocs-material)"
    exit 77
fi
# Snippets (the shipped unit) are taken relative to the repository root.
cd "$source_dir"
mkdocs build --strict --quiet --config-file mkdocs.yml --site-dir "$site_dir"
for page in index running modes operation estimation plant control view days plugins python \
    installing contributing; do
    [ -s "$site_dir/$page.html" ] || { echo "FAIL: no page $page.html"; exit 1; }
done
# The unit shown is the one the package ships, included at build time.
shown=$(sed 's/<[^>]*>//g' "$site_dir/control.html")
[[ $shown == *"RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"* ]] ||
    { echo "FAIL: control.html does not show debian's unit"; exit 1; }
# Links to a place on a page find it.
/usr/bin/python3 "$(dirname -- "${BASH_SOURCE[0]}")/check_anchors.py" "$site_dir"
echo "the guide builds: $site_dir"
