#!/usr/bin/python3
"""check_anchors.py SITE_DIR

Every link of the built guide to a place on a page (page.html#place, or
#place on the same page) finds an element with that id: MkDocs checks that
the page exists, not the place.
"""
import html.parser
import os
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.links = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])


def main():
    site = sys.argv[1]
    pages = {}
    for name in os.listdir(site):
        if name.endswith(".html"):
            page = Page()
            with open(os.path.join(site, name), encoding="utf-8") as f:
                page.feed(f.read())
            pages[name] = page
    broken = []
    for name, page in sorted(pages.items()):
        for href in page.links:
            url = urllib.parse.urlsplit(href)
            if url.scheme or url.netloc or not url.fragment:
                continue
            target = url.path or name
            if target in pages and url.fragment not in pages[target].ids:
                broken.append(f"{name}: {href}")
    for link in broken:
        print("FAIL: no such place:", link)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
