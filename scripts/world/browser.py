#!/usr/bin/python3
"""A stand-in system browser for machines without one: given the world's sign-in page, it presses its
button and follows the redirect to the launcher's loopback callback, which completes the sign-in.
Any other address is only noted. Each visit is appended to $WORLD_BROWSER_LOG (JSON lines) when set.

usage: browser.py URL
"""
import html
import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request


def note(record):
    log = os.environ.get("WORLD_BROWSER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps(record) + "\n")


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as res:
            return res.status, res.geturl(), res.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as err:
        return err.code, err.geturl(), err.read().decode("utf-8", "replace")


url = sys.argv[1]
if urllib.parse.urlsplit(url).path != "/launcher-auth":
    note({"opened": url})
    sys.exit(0)
status, _, page = get(url)
link = re.search(r'id="continue"\s+href="([^"]+)"', page)
if status != 200 or not link:
    note({"opened": url, "status": status, "error": "no sign-in button"})
    sys.exit(1)
# urllib follows the website's redirect to the loopback callback by itself.
status, final, body = get(urllib.parse.urljoin(url, html.unescape(link.group(1))))
callback = urllib.parse.urlsplit(final)
note({"opened": url, "callback": "%s://%s%s" % (callback.scheme, callback.netloc, callback.path), "status": status,
      "signed_in": status == 200 and "Bienvenue" in body})
sys.exit(0 if status == 200 else 1)
