#!/usr/bin/env python3
"""Makes the page's text font, assets/fonts/inter-latin.woff2, under the output folder given as the
only argument: Debian's Inter (fonts-inter) cut to the Latin range and the symbols the page shows."""
import os
import sys

from fontTools import subset

SOURCE = "/usr/share/fonts/opentype/inter/Inter-Regular.otf"

# Basic Latin and Latin-1, the Latin extras of French and Spanish, general punctuation, currency,
# and the arrows, marks and shapes of the page's own texts (→ ↑ ⇆ ≡ ⓘ ● ▷ ⚠ ✓ × …).
UNICODES = (
    "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+2000-206F,U+2074,U+20AC,"
    "U+2122,U+2190-2193,U+21C6,U+2212,U+2215,U+2261,U+24D8,U+25B7,U+25CF,U+26A0,U+2713,U+FEFF,U+FFFD"
)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: font.py OUTPUT_DIR")
    out_dir = os.path.join(sys.argv[1], "assets", "fonts")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "inter-latin.woff2")
    tmp = target + ".tmp"
    subset.main([
        SOURCE,
        f"--unicodes={UNICODES}",
        "--layout-features=kern,liga,calt,tnum,case,ccmp,locl,mark,mkmk",
        "--flavor=woff2",
        "--no-hinting",
        "--desubroutinize",
        f"--output-file={tmp}",
    ])
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
