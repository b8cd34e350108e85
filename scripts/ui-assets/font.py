#!/usr/bin/env python3
"""Makes the page's text font, assets/fonts/inter-latin.woff2, under the output folder given as the
only argument: the variable Inter of the npm package @fontsource-variable/inter (installed next to this
script by scripts/setup), Latin subset, weight axis 400 to 700, plus the symbols the page draws as text.

The npm file holds no symbols beyond Latin punctuation. The page's symbols come from Debian's variable
Inter (fonts-inter-variable, same family, a weight axis too, other units per em: scaled); the few that
neither font has are composed of glyphs already in the font, so they follow the weight as well.
font_check.py then checks the result against every character of the page."""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent, GlyphCoordinates
from fontTools.ttLib.tables.TupleVariation import TupleVariation
from fontTools.varLib import instancer

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "node_modules", "@fontsource-variable", "inter", "files", "inter-latin-wght-normal.woff2")
SYMBOLS = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"

# What the Latin file already maps stays; these code points are added from the symbol font.
IMPORTED = [
    0x2190,  # ← (a part of ⇆)
    0x2192,  # →
    0x25B7,  # ▷
    0x25BC,  # ▼ (a part of ▾)
    0x25CF,  # ●
    0x25CB,  # ○ (a part of ⓘ)
    0x26A0,  # ⚠
    0x2713,  # ✓
]

# Composed glyphs: code point -> (advance, [(code point, scale, centre y), ...]) in units of the result
# (a scale is one factor or an (x, y) pair)
# (2048 per em; cap height 1490, x-height 1118). Each part is centred across the advance; a centre y of
# None centres it on the first part.
COMPOSED = {
    0x21C6: (1500, [(0x2190, (0.82, 0.55), 1086), (0x2192, (0.82, 0.55), 404)]),  # ⇆ ← over →
    0x2261: (1355, [(0x2212, 1.0, 943), (0x2212, 1.0, 583), (0x2212, 1.0, 223)]),  # ≡
    0x24D8: (1873, [(0x25CB, 1.0, 745), (0x0069, 0.6, None)]),  # ⓘ an i inside ○
    0x25BE: (1300, [(0x25BC, 0.6, 560)]),  # ▾ a small ▼
}

# Kept layout features: kerning, ligatures and contextual forms, tabular figures for times and sizes.
FEATURES = ["kern", "liga", "calt", "tnum", "case", "ccmp", "locl", "mark", "mkmk"]
WEIGHTS = (400, 700)


def fail(message):
    sys.exit(f"font.py: {message}")


def unique_name(font, wanted):
    order = set(font.getGlyphOrder())
    name = wanted
    n = 1
    while name in order:
        name = f"{wanted}.{n}"
        n += 1
    return name


def add_glyph(font, name, glyph, advance, variations):
    order = font.getGlyphOrder() + [name]
    font.setGlyphOrder(order)
    glyf = font["glyf"]
    glyf.glyphOrder = order
    glyf[name] = glyph
    glyph.recalcBounds(glyf)
    font["hmtx"][name] = (advance, getattr(glyph, "xMin", 0))
    font["gvar"].variations[name] = variations


def map_code_point(font, cp, name):
    for table in font["cmap"].tables:
        if table.isUnicode() and (cp <= 0xFFFF or table.format in (12, 13)):
            table.cmap[cp] = name


def import_glyph(dst, src, src_name, scale, imported):
    """Copies src_name (and any components) from src into dst, scaled; returns its name in dst."""
    if src_name in imported:
        return imported[src_name]
    g = src["glyf"][src_name]
    name = unique_name(dst, "vl." + src_name)
    imported[src_name] = name
    if g.isComposite():
        new = Glyph()
        new.numberOfContours = -1
        new.components = []
        for c in g.components:
            comp = GlyphComponent()
            comp.glyphName = import_glyph(dst, src, c.glyphName, scale, imported)
            comp.x, comp.y = round(c.x * scale), round(c.y * scale)
            comp.flags = c.flags & ~0x0100  # no instructions
            if hasattr(c, "transform"):
                comp.transform = c.transform
            new.components.append(comp)
    else:
        coords, ends, flags = g.getCoordinates(src["glyf"])
        new = Glyph()
        new.numberOfContours = len(ends)
        new.coordinates = GlyphCoordinates([(round(x * scale), round(y * scale)) for x, y in coords])
        new.endPtsOfContours = list(ends)
        new.flags = bytearray(f & 0x01 for f in flags)  # on-curve bits only
        new.program = None
    variations = []
    for tv in src["gvar"].variations.get(src_name, []):
        deltas = [None if d is None else (round(d[0] * scale), round(d[1] * scale)) for d in tv.coordinates]
        variations.append(TupleVariation(dict(tv.axes), deltas))
    advance = round(src["hmtx"][src_name][0] * scale)
    add_glyph(dst, name, new, advance, variations)
    return name


def bounds(font, name):
    g = font["glyf"][name]
    g.recalcBounds(font["glyf"])
    return g.xMin, g.yMin, g.xMax, g.yMax


def compose(font, cp, advance, parts):
    cmap = font.getBestCmap()
    new = Glyph()
    new.numberOfContours = -1
    new.components = []
    first_centre_y = None
    for part_cp, scale, centre_y in parts:
        part = cmap[part_cp]
        x0, y0, x1, y1 = bounds(font, part)
        if first_centre_y is None:
            first_centre_y = centre_y
        if centre_y is None:
            centre_y = first_centre_y
        comp = GlyphComponent()
        comp.glyphName = part
        comp.flags = 0x0004  # offsets rounded to the grid
        sx, sy = scale if isinstance(scale, tuple) else (scale, scale)
        if (sx, sy) != (1.0, 1.0):
            comp.transform = [[sx, 0], [0, sy]]
        comp.x = round(advance / 2 - (x0 + x1) / 2 * sx)
        comp.y = round(centre_y - (y0 + y1) / 2 * sy)
        new.components.append(comp)
    name = unique_name(font, f"uni{cp:04X}")
    add_glyph(font, name, new, advance, [])
    map_code_point(font, cp, name)


def build(target):
    if not os.path.exists(SOURCE):
        fail(f"{SOURCE} is missing: scripts/setup installs it (npm ci in scripts/ui-assets)")
    if not os.path.exists(SYMBOLS):
        fail(f"{SYMBOLS} is missing: install fonts-inter-variable (scripts/packages.txt)")
    font = TTFont(SOURCE)
    for tag in font.keys():  # every table read before the glyph order changes
        font[tag]
    symbols = TTFont(SYMBOLS)
    base_unicodes = set(font.getBestCmap())
    # Advance widths follow the outlines (phantom points of gvar): the metrics-variation table would
    # need entries for the added glyphs.
    if "HVAR" in font:
        del font["HVAR"]
    scale = font["head"].unitsPerEm / symbols["head"].unitsPerEm
    imported = {}
    symbol_cmap = symbols.getBestCmap()
    for cp in IMPORTED:
        if cp in font.getBestCmap():
            continue
        if cp not in symbol_cmap:
            fail(f"U+{cp:04X} is not in {SYMBOLS}")
        map_code_point(font, cp, import_glyph(font, symbols, symbol_cmap[cp], scale, imported))
    for cp, (advance, parts) in COMPOSED.items():
        if cp not in font.getBestCmap():
            compose(font, cp, advance, parts)
    font = instancer.instantiateVariableFont(font, {"wght": WEIGHTS})
    variations = font["gvar"].variations
    for name in font.getGlyphOrder():  # the instancer drops the entries it emptied; the subsetter wants all
        if name not in variations:
            variations[name] = []

    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = FEATURES
    options.hinting = False
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=base_unicodes | set(IMPORTED) | set(COMPOSED))
    subsetter.subset(font)
    tmp = target + ".tmp"
    font.flavor = "woff2"
    font.save(tmp)
    os.replace(tmp, target)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: font.py OUTPUT_DIR")
    out_dir = os.path.join(sys.argv[1], "assets", "fonts")
    os.makedirs(out_dir, exist_ok=True)
    build(os.path.join(out_dir, "inter-latin.woff2"))


if __name__ == "__main__":
    main()
