#!/usr/bin/python3
"""A stand-in system browser for machines without one: given the world's sign-in page, it presses its
button and follows the redirect to the launcher's loopback callback, which completes the sign-in.
Another page of the world (on this machine) is loaded and its status and title noted; https pages are
trusted through the world's certificate authority ($VELMAR_WORLD_DIR/run/world-ca.crt). Any other address
is only noted. Each visit is appended to $WORLD_BROWSER_LOG (JSON lines) when set.

usage: browser.py URL
"""
import html
import json
import os
import re
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


def note(record):
    log = os.environ.get("WORLD_BROWSER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps(record) + "\n")


def tls_context():
    ca = os.path.join(os.environ.get("VELMAR_WORLD_DIR", ""), "run", "world-ca.crt")
    return ssl.create_default_context(cafile=ca) if os.environ.get("VELMAR_WORLD_DIR") and os.path.isfile(ca) else None


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=20, context=tls_context()) as res:
            return res.status, res.geturl(), res.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as err:
        return err.code, err.geturl(), err.read().decode("utf-8", "replace")


url = sys.argv[1]
parts = urllib.parse.urlsplit(url)
if parts.path != "/launcher-auth":
    if parts.scheme not in ("http", "https") or parts.hostname != "127.0.0.1":
        note({"opened": url})
        sys.exit(0)
    try:
        status, _, page = get(url)
    except (urllib.error.URLError, OSError) as err:
        note({"opened": url, "error": str(getattr(err, "reason", err))})
        sys.exit(1)
    title = re.search(r"<title>([^<]*)</title>", page)
    note({"opened": url, "status": status, "title": html.unescape(title.group(1)) if title else None})
    sys.exit(0 if status == 200 else 1)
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
