#!/usr/bin/env python3
"""Writes result pages of 100 rows in the markup of the three search sites
(the torrentz2 results page, the Pirate Bay results table, the torrentz feed)
into a folder, and times Python's own parsers reading them as a reference:
html.parser for the two HTML pages, xml.etree for the feed (CPU time).

    search_pages.py DIR        prints "NAME FILE PYTHON_MS" per page
"""
import os
import sys
import time
import timeit
import xml.etree.ElementTree as ElementTree
from html.parser import HTMLParser

ROWS = 100


def torrentz2_page():
    rows = []
    for i in range(ROWS):
        h = "%040x" % (0x1234567 + i * 7919)
        rows.append(
            '<dl><dt><a href="/%s">Some Linux Distribution %d DVD amd64 &amp; i386</a> &#187; software linux iso</dt>'
            '<dd><span>&#10003;</span><span title="%d">%d months</span><span>%d.%d GB</span>'
            '<span>%s</span><span>%d</span></dd></dl>\n'
            % (h, i, 1402827825 - i * 3600, i % 12 + 1, i % 9 + 1, i % 10, "{:,}".format(i * 137), i * 13))
    return ('<!DOCTYPE html><html><head><title>linux Torrents - Torrentz2</title>'
            '<link rel="stylesheet" href="/s.css"></head><body><div class="top"><a href="/">Torrentz2</a>'
            '<form action="/search"><input name="f" value="linux"></form></div>'
            '<div class="results"><h2>linux <span>%d torrents</span></h2>\n%s</div>'
            '<div class="footer"><a href="/help">help</a></div></body></html>' % (ROWS, "".join(rows)))


def piratebay_page():
    rows = []
    for i in range(ROWS):
        h = "%040x" % (0x7654321 + i * 104729)
        rows.append(
            '<tr>\n<td class="vertTh"><center><a href="/browse/200" title="More from this category">Video</a><br />'
            '(<a href="/browse/207" title="More from this category">HD - Movies</a>)</center></td>\n<td>\n'
            '<div class="detName"><a href="/torrent/%d/Some_Movie_%d_1080p" class="detLink" '
            'title="Details for Some Movie %d 1080p">Some Movie %d 1080p BluRay x264</a></div>\n'
            '<a href="magnet:?xt=urn:btih:%s&amp;dn=Some+Movie+%d&amp;tr=udp%%3A%%2F%%2Ftracker.example.org%%3A80'
            '&amp;tr=udp%%3A%%2F%%2Ftracker.example.net%%3A6969" title="Download this torrent using magnet">'
            '<img src="/static/img/icon-magnet.gif" alt="Magnet link" /></a>\n'
            '<a href="/user/someone/"><img src="/static/img/vip.gif" alt="VIP" title="VIP" /></a>\n'
            '<font class="detDesc">Uploaded %02d-%02d&nbsp;2014, Size %d.%02d&nbsp;GiB, ULed by '
            '<a class="detDesc" href="/user/someone/" title="Browse someone">someone</a></font>\n</td>\n'
            '<td align="right">%d</td>\n<td align="right">%d</td>\n</tr>\n'
            % (1000 + i, i, i, i, h, i, i % 12 + 1, i % 28 + 1, i % 9 + 1, i % 100, i * 31, i * 7))
    return ('<!DOCTYPE html><html><head><title>The Pirate Bay</title></head><body>'
            '<div id="header"><form method="get" action="/s/"><input type="text" name="q" /></form></div>'
            '<div id="main-content"><table id="searchResult"><thead id="tableHead"><tr class="header">'
            '<th>Type</th><th>Name</th><th>SE</th><th>LE</th></tr></thead>\n%s</table></div></body></html>'
            % "".join(rows))


def torrentz_feed():
    items = []
    for i in range(ROWS):
        h = "%040x" % (0xabcdef + i * 15485863)
        items.append(
            '<item><title>Some Linux Distribution %d DVD amd64 &amp; i386</title>'
            '<link>https://example.org/%s</link><guid>https://example.org/%s</guid>'
            '<pubDate>Sun, %02d Jun 2014 10:23:45 +0000</pubDate><category>Software</category>'
            '<description>Size: %d.%d GB Seed: %s Leech: %d Hash: %s</description></item>\n'
            % (i, h, h, i % 28 + 1, i % 9 + 1, i % 10, "{:,}".format(i * 137), i * 13, h))
    return ('<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Torrentz - linux</title>'
            '<link>https://example.org/search?f=linux</link><description>linux</description>\n%s</channel></rss>'
            % "".join(items))


class Reader(HTMLParser):
    """Reads every tag, attribute and text, as a parser of the page would."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = 0
        self.text = 0

    def handle_starttag(self, tag, attrs):
        self.tags += 1

    def handle_data(self, data):
        self.text += len(data)


def html_parser_ms(page):
    def run():
        reader = Reader()
        reader.feed(page)
        reader.close()
    runs = 50
    return min(timeit.repeat(run, number=runs, repeat=5, timer=time.process_time)) / runs * 1000


def etree_ms(page):
    data = page.encode("utf-8")
    runs = 50
    return min(timeit.repeat(lambda: ElementTree.fromstring(data), number=runs, repeat=5,
                             timer=time.process_time)) / runs * 1000


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    pages = [("t2", "torrentz2-results.html", torrentz2_page(), html_parser_ms),
             ("pb", "piratebay-results.html", piratebay_page(), html_parser_ms),
             ("eu", "torrentz-feed.xml", torrentz_feed(), etree_ms)]
    for name, file, page, reference in pages:
        path = os.path.join(folder, file)
        with open(path, "w", encoding="utf-8") as out:
            out.write(page)
        print("%s %s %.4f" % (name, path, reference(page)))


if __name__ == "__main__":
    main()
