#!/usr/bin/env python3
"""Checks that the page's text font has a glyph for every character the page's own texts and icons use:
the strings and text of launcher/ui (scripts, markup, style sheets; comments do not count).

    font_check.py --font FONT.woff2 --ui-dir DIR [--stamp FILE]

Exits 1 with one line per missing character (code point, name, where it is used); writes the stamp
file when every character is there."""
import argparse
import html
import os
import re
import sys
import unicodedata

from fontTools.ttLib import TTFont


def drawn(c):
    """False for characters that draw nothing of their own: controls and line breaks."""
    return unicodedata.category(c) not in ("Cc", "Zl", "Zp")


def js_texts(text):
    """The string and template literals of a script, escapes decoded; comments and code dropped.
    A regular-expression literal counts as code (its characters are never drawn)."""
    out = []
    i, n = 0, len(text)
    prev = ""  # last significant character, to tell a division from a regular expression
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c in "'\"`":
            j = i + 1
            buf = []
            while j < n and text[j] != c:
                if text[j] == "\\" and j + 1 < n:
                    j, ch = js_escape(text, j)
                    buf.append(ch)
                    continue
                if c == "`" and text.startswith("${", j):
                    depth = 1
                    j += 2
                    start = j
                    while j < n and depth:
                        depth += {"{": 1, "}": -1}.get(text[j], 0)
                        j += 1
                    out.extend(js_texts(text[start:j - 1]))
                    continue
                buf.append(text[j])
                j += 1
            out.append("".join(buf))
            i = j + 1
            prev = c
        elif c == "/" and (prev == "" or prev in "(,=:[!&|?{};+-*%<>~^"):
            j = i + 1
            in_class = False
            while j < n and (text[j] != "/" or in_class) and text[j] != "\n":
                if text[j] == "\\":
                    j += 1
                elif text[j] == "[":
                    in_class = True
                elif text[j] == "]":
                    in_class = False
                j += 1
            i = j + 1
            prev = "/"
        else:
            if not c.isspace():
                prev = c
            i += 1
    return out


def js_escape(text, j):
    """Decodes the escape at text[j] (a backslash); returns (next index, character)."""
    e = text[j + 1]
    if e == "u":
        if text.startswith("{", j + 2):
            end = text.index("}", j + 3)
            return end + 1, chr(int(text[j + 3:end], 16))
        return j + 6, chr(int(text[j + 2:j + 6], 16))
    if e == "x":
        return j + 4, chr(int(text[j + 2:j + 4], 16))
    return j + 2, {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}.get(e, e)


def css_texts(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    out = []
    for m in re.finditer(r"\"((?:[^\"\\]|\\.)*)\"|'((?:[^'\\]|\\.)*)'", text, flags=re.S):
        s = m.group(1) if m.group(1) is not None else m.group(2)
        s = re.sub(r"\\([0-9a-fA-F]{1,6})\s?", lambda e: chr(int(e.group(1), 16)), s)
        out.append(re.sub(r"\\(.)", r"\1", s))
    return out


def html_texts(text):
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    out = []
    for m in re.finditer(r"<script\b[^>]*>(.*?)</script>", text, flags=re.S | re.I):
        out.extend(js_texts(m.group(1)))
    for m in re.finditer(r"<style\b[^>]*>(.*?)</style>", text, flags=re.S | re.I):
        out.extend(css_texts(m.group(1)))
    text = re.sub(r"<(script|style)\b[^>]*>.*?</\1>", "", text, flags=re.S | re.I)
    # Text between tags and attribute values (labels, titles, placeholders).
    out.extend(html.unescape(t) for t in re.split(r"<[^>]*>", text))
    out.extend(html.unescape(v) for v in re.findall(r"=\s*\"([^\"]*)\"", text))
    return out


def page_characters(ui_dir):
    """Every drawn character of the page's texts -> the first file (relative to ui_dir) that uses it."""
    used = {}
    for root, dirs, files in os.walk(ui_dir):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".test.mjs"):
                continue
            path = os.path.join(root, name)
            if name.endswith((".js", ".mjs")):
                kind = js_texts
            elif name.endswith(".css"):
                kind = css_texts
            elif name.endswith(".html"):
                kind = html_texts
            else:
                continue
            with open(path, encoding="utf-8") as f:
                texts = kind(f.read())
            rel = os.path.relpath(path, ui_dir)
            for t in texts:
                for c in t:
                    if drawn(c) and c not in used:
                        used[c] = rel
    return used


def missing_characters(font_path, ui_dir):
    cmap = TTFont(font_path).getBestCmap()
    used = page_characters(ui_dir)
    return sorted((c, where) for c, where in used.items() if ord(c) not in cmap)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--font", required=True)
    ap.add_argument("--ui-dir", required=True)
    ap.add_argument("--stamp")
    a = ap.parse_args()
    missing = missing_characters(a.font, a.ui_dir)
    if missing:
        for c, where in missing:
            print(f"font_check: U+{ord(c):04X} {unicodedata.name(c, '?')} ({where}) has no glyph in "
                  f"{os.path.basename(a.font)}: add it in scripts/ui-assets/font.py", file=sys.stderr)
        sys.exit(1)
    if a.stamp:
        with open(a.stamp, "w") as f:
            f.write("ok\n")


if __name__ == "__main__":
    main()
