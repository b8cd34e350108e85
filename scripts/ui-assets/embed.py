#!/usr/bin/python3
"""Packs the page files into one asset pack.

Every file of the page folder and every declared generated file becomes one entry, keyed by its
"/"-prefixed relative path: HTML pages in their re-serialized form (LF line ends, attributes written
with a value, a nonce placeholder on every style element), every other file byte for byte; each stored
form is one brotli stream. Beside them: the hash of every .js and .mjs file over its LF-normalised text
and, per HTML page, the hashes of its inline scripts.

Pack layout: b"VUIPACK1", u32 little-endian length of a JSON header, the header
{"entries": [{"key", "offset", "length", "size"}], "script_hashes": [...], "page_hashes": {key: [...]}},
then the compressed streams (offsets count from the end of the header).
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys
from html.parser import HTMLParser

import brotli

STYLE_NONCE = "__VELMAR_STYLE_NONCE__"
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr", "param"}


def lf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def script_hash(text):
    digest = hashlib.sha256(lf(text).encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def attr_value(v):
    return v.replace("&", "&amp;").replace('"', "&quot;")


class Rewriter(HTMLParser):
    """Writes the document out again and collects the text of its inline scripts."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.out = []
        self.scripts = []
        self._script = None  # text of the script element being read

    def _tag(self, tag, attrs):
        if tag == "style":
            attrs = [(k, v) for k, v in attrs if k != "nonce"] + [("nonce", STYLE_NONCE)]
        parts = ["<" + tag]
        for k, v in attrs:
            parts.append(' %s="%s"' % (k, attr_value(v if v is not None else "")))
        parts.append(">")
        self.out.append("".join(parts))
        if tag == "script":
            self._script = []

    def handle_starttag(self, tag, attrs):
        self._tag(tag, attrs)

    def handle_startendtag(self, tag, attrs):
        self._tag(tag, attrs)
        if tag not in VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag == "script" and self._script is not None:
            text = "".join(self._script)
            if text:
                self.scripts.append(text)
            self._script = None
        self.out.append("</%s>" % tag)

    def handle_data(self, data):
        if self._script is not None:
            self._script.append(data)
        self.out.append(data)

    def handle_entityref(self, name):
        self.handle_data("&%s;" % name)

    def handle_charref(self, name):
        self.handle_data("&#%s;" % name)

    def handle_comment(self, data):
        self.out.append("<!--%s-->" % data)

    def handle_decl(self, decl):
        self.out.append("<!%s>" % decl)

    def handle_pi(self, data):
        self.out.append("<?%s>" % data)

    def unknown_decl(self, data):
        self.out.append("<![%s]>" % data)


def rewrite_html(raw, where):
    try:
        text = raw.decode("utf-8-sig" if raw.startswith(b"\xef\xbb\xbf") else "utf-8")
    except UnicodeDecodeError as e:
        raise SystemExit("embed: %s is not UTF-8 text: %s" % (where, e))
    parser = Rewriter()
    parser.feed(lf(text))
    parser.close()
    return "".join(parser.out).encode("utf-8"), [script_hash(s) for s in parser.scripts]


def collect(ui_dir, generated_dir, generated):
    files = {}
    if ui_dir and os.path.isdir(ui_dir):
        for root, dirs, names in os.walk(ui_dir):
            dirs.sort()
            for n in names:
                full = os.path.join(root, n)
                rel = os.path.relpath(full, ui_dir).replace(os.sep, "/")
                files["/" + rel] = full
    for rel in generated:
        rel = rel.strip("/")
        if not rel or ".." in rel.split("/"):
            raise SystemExit("embed: bad generated path %r" % rel)
        key = "/" + rel
        if key in files:
            raise SystemExit("embed: %s is both a file of %s and a generated file" % (key, ui_dir))
        full = os.path.join(generated_dir, rel)
        if not os.path.isfile(full):
            raise SystemExit("embed: generated file %s is missing" % full)
        files[key] = full
    return files


def build_pack(files):
    entries, blobs, offset = [], [], 0
    script_hashes, page_hashes = [], {}
    for key in sorted(files):
        with open(files[key], "rb") as f:
            raw = f.read()
        lower = key.lower()
        if lower.endswith((".html", ".htm")):
            stored, inline = rewrite_html(raw, files[key])
            page_hashes[key] = inline
        else:
            stored = raw
        if lower.endswith((".js", ".mjs")):
            try:
                script_hashes.append(script_hash(raw.decode("utf-8")))
            except UnicodeDecodeError as e:
                raise SystemExit("embed: %s is not UTF-8 text: %s" % (files[key], e))
        blob = brotli.compress(stored, quality=11, lgwin=22)
        entries.append({"key": key, "offset": offset, "length": len(blob), "size": len(stored)})
        blobs.append(blob)
        offset += len(blob)
    header = json.dumps({"entries": entries, "script_hashes": script_hashes,
                         "page_hashes": page_hashes}, separators=(",", ":")).encode("utf-8")
    return b"VUIPACK1" + struct.pack("<I", len(header)) + header + b"".join(blobs)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def cpp_source(pack_path, digest):
    # The digest keeps compiler caches from reusing an object built from an older pack.
    return """// Generated by scripts/ui-assets/embed.py: the embedded page files.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>

#include "launcher/config/assets.hpp"

__asm__(".section .rodata\\n"
        ".balign 16\\n"
        ".globl velmar_ui_pack_begin\\n"
        ".globl velmar_ui_pack_end\\n"
        "velmar_ui_pack_begin:\\n"
        ".incbin \\"%s\\" /* sha256 %s */\\n"
        "velmar_ui_pack_end:\\n"
        ".previous\\n");
extern "C" const std::uint8_t velmar_ui_pack_begin[];
extern "C" const std::uint8_t velmar_ui_pack_end[];

namespace velmar::config {

AssetTable embedded_assets() {
    auto table = AssetTable::from_pack(std::span<const std::uint8_t>(
        velmar_ui_pack_begin, static_cast<std::size_t>(velmar_ui_pack_end - velmar_ui_pack_begin)));
    if (!table) {  // written by this build's own step: a broken pack is a broken build
        std::fprintf(stderr, "%%s\\n", table.error().full().c_str());
        std::abort();
    }
    return std::move(table).value();
}

}  // namespace velmar::config
""" % (pack_path.replace("\\", "/").replace('"', '\\"'), digest)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui-dir", required=True)
    ap.add_argument("--generated-dir", default="")
    ap.add_argument("--pack", required=True)
    ap.add_argument("--cpp")
    ap.add_argument("generated", nargs="*")
    a = ap.parse_args()
    pack = build_pack(collect(a.ui_dir, a.generated_dir, a.generated))
    write_if_changed(a.pack, pack)
    if a.cpp:
        digest = hashlib.sha256(pack).hexdigest()
        src = cpp_source(os.path.abspath(a.pack), digest)
        write_if_changed(a.cpp, src.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
