#!/usr/bin/python3
"""Draws the decor images of the animated background.

Usage: background_images.py OUT_DIR
Writes, below OUT_DIR/assets/background/assets/decor/: objects/<15 names>.webp (60 x 60), eggs/<6 names>.webp
(60 x 60, 23015 at 52 x 52), favicon-star.webp (88 x 88) and explosion.webp (37 frames of 160 x 116 side by
side). Everything is drawn here at four times the size and scaled down; the output is the same on every run.
An object's blur (its depth) is drawn into its image, at the size the background shows it: the table of the
objects in background.js gives both, so a page that moves them never blurs them again for every frame.
"""
import math
import os
import random
import re
import sys

from PIL import Image, ImageDraw, ImageFilter

SS = 4  # supersampling factor
DECOR = os.path.join("assets", "background", "assets", "decor")


def canvas(size):
    return Image.new("RGBA", (size * SS, size * SS), (0, 0, 0, 0))


def finish(img, size):
    return img.resize((size, size), Image.LANCZOS)


def shade(rgb, k):
    return tuple(max(0, min(255, int(c * k))) for c in rgb[:3]) + (255,)


def gloss(d, box):
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    d.ellipse([x0 + w * 0.22, y0 + h * 0.14, x0 + w * 0.42, y0 + h * 0.30], fill=(255, 255, 255, 150))


def outline_width():
    return int(2.2 * SS)


# Each drawer gets a 60-unit square scaled by SS and draws one game object.
def gem(d, c):
    s = SS
    pts = [(30 * s, 6 * s), (52 * s, 24 * s), (30 * s, 54 * s), (8 * s, 24 * s)]
    d.polygon(pts, fill=shade(c, 1), outline=shade(c, 0.45), width=outline_width())
    d.polygon([(30 * s, 6 * s), (40 * s, 24 * s), (30 * s, 54 * s), (20 * s, 24 * s)], fill=shade(c, 1.25))
    d.line([(8 * s, 24 * s), (52 * s, 24 * s)], fill=shade(c, 0.55), width=outline_width())


def potion(d, c):
    s = SS
    d.rectangle([25 * s, 8 * s, 35 * s, 20 * s], fill=(200, 190, 170, 255), outline=(90, 80, 60, 255), width=outline_width())
    d.rectangle([23 * s, 5 * s, 37 * s, 10 * s], fill=(140, 90, 50, 255))
    d.ellipse([10 * s, 18 * s, 50 * s, 56 * s], fill=shade(c, 1), outline=shade(c, 0.4), width=outline_width())
    d.chord([12 * s, 20 * s, 48 * s, 54 * s], 200, 340, fill=shade(c, 1.3))
    gloss(d, (10 * s, 18 * s, 50 * s, 56 * s))


def coin(d, c):
    s = SS
    d.ellipse([6 * s, 6 * s, 54 * s, 54 * s], fill=shade(c, 0.8), outline=shade(c, 0.45), width=outline_width())
    d.ellipse([13 * s, 13 * s, 47 * s, 47 * s], fill=shade(c, 1.1))
    star = [(30 + 11 * math.cos(math.radians(-90 + i * 36)) * (1 if i % 2 == 0 else 0.45),
             30 + 11 * math.sin(math.radians(-90 + i * 36)) * (1 if i % 2 == 0 else 0.45)) for i in range(10)]
    d.polygon([(x * s, y * s) for x, y in star], fill=shade(c, 0.7))


def sword(d, c):
    s = SS
    d.polygon([(44 * s, 6 * s), (52 * s, 8 * s), (24 * s, 40 * s), (18 * s, 36 * s)], fill=(220, 226, 236, 255),
              outline=(90, 96, 110, 255))
    d.line([(14 * s, 30 * s), (30 * s, 46 * s)], fill=shade(c, 1), width=6 * s)
    d.line([(20 * s, 42 * s), (8 * s, 54 * s)], fill=(120, 70, 40, 255), width=5 * s)
    d.ellipse([4 * s, 50 * s, 12 * s, 58 * s], fill=shade(c, 1))


def shield(d, c):
    s = SS
    pts = [(30 * s, 4 * s), (52 * s, 12 * s), (48 * s, 38 * s), (30 * s, 56 * s), (12 * s, 38 * s), (8 * s, 12 * s)]
    d.polygon(pts, fill=shade(c, 1), outline=shade(c, 0.4), width=outline_width())
    d.polygon([(30 * s, 10 * s), (46 * s, 16 * s), (43 * s, 36 * s), (30 * s, 49 * s)], fill=shade(c, 0.75))
    d.line([(30 * s, 8 * s), (30 * s, 52 * s)], fill=(250, 220, 120, 255), width=3 * s)


def key(d, c):
    s = SS
    d.ellipse([6 * s, 6 * s, 28 * s, 28 * s], outline=shade(c, 1), width=6 * s)
    d.line([(24 * s, 24 * s), (52 * s, 52 * s)], fill=shade(c, 1), width=6 * s)
    d.line([(42 * s, 42 * s), (34 * s, 50 * s)], fill=shade(c, 1), width=5 * s)
    d.line([(50 * s, 50 * s), (44 * s, 56 * s)], fill=shade(c, 1), width=5 * s)


def scroll(d, c):
    s = SS
    d.rectangle([14 * s, 12 * s, 46 * s, 48 * s], fill=(236, 220, 180, 255), outline=(140, 110, 60, 255), width=outline_width())
    for y in (8, 44):
        d.rounded_rectangle([10 * s, y * s, 50 * s, (y + 8) * s], radius=4 * s, fill=shade(c, 1), outline=shade(c, 0.5))
    for y in (22, 28, 34):
        d.line([(19 * s, y * s), (41 * s, y * s)], fill=(150, 120, 80, 255), width=2 * s)


def ring(d, c):
    s = SS
    d.ellipse([10 * s, 18 * s, 50 * s, 56 * s], outline=shade(c, 1), width=7 * s)
    d.polygon([(30 * s, 4 * s), (40 * s, 14 * s), (30 * s, 24 * s), (20 * s, 14 * s)], fill=(140, 220, 255, 255),
              outline=(40, 90, 140, 255))


def mushroom(d, c):
    s = SS
    d.rounded_rectangle([22 * s, 30 * s, 38 * s, 54 * s], radius=5 * s, fill=(238, 226, 200, 255))
    d.pieslice([6 * s, 8 * s, 54 * s, 50 * s], 180, 360, fill=shade(c, 1), outline=shade(c, 0.5), width=outline_width())
    for x, y, r in ((18, 22, 4), (32, 16, 5), (42, 25, 3)):
        d.ellipse([(x - r) * s, (y - r) * s, (x + r) * s, (y + r) * s], fill=(255, 246, 230, 255))


def crystal(d, c):
    s = SS
    for x, h, k in ((20, 34, 0.8), (40, 30, 0.9), (30, 48, 1.15)):
        d.polygon([(x * s, (56 - h) * s), ((x + 7) * s, (62 - h) * s), ((x + 6) * s, 54 * s), ((x - 6) * s, 54 * s),
                   ((x - 7) * s, (62 - h) * s)], fill=shade(c, k), outline=shade(c, 0.45))


def crown(d, c):
    s = SS
    d.polygon([(8 * s, 46 * s), (8 * s, 18 * s), (20 * s, 32 * s), (30 * s, 12 * s), (40 * s, 32 * s), (52 * s, 18 * s),
               (52 * s, 46 * s)], fill=shade(c, 1), outline=shade(c, 0.45), width=outline_width())
    d.rectangle([8 * s, 44 * s, 52 * s, 52 * s], fill=shade(c, 0.8))
    for x in (18, 30, 42):
        d.ellipse([(x - 3) * s, 45 * s, (x + 3) * s, 51 * s], fill=(230, 40, 40, 255))


def bomb(d, c):
    s = SS
    d.ellipse([8 * s, 16 * s, 50 * s, 58 * s], fill=shade(c, 1), outline=shade(c, 0.4), width=outline_width())
    d.rectangle([26 * s, 10 * s, 36 * s, 18 * s], fill=(90, 90, 100, 255))
    d.line([(34 * s, 10 * s), (44 * s, 4 * s)], fill=(190, 150, 90, 255), width=3 * s)
    d.ellipse([42 * s, 1 * s, 50 * s, 9 * s], fill=(255, 200, 60, 255))
    gloss(d, (8 * s, 16 * s, 50 * s, 58 * s))


def feather(d, c):
    s = SS
    d.ellipse([14 * s, 4 * s, 40 * s, 50 * s], fill=shade(c, 1), outline=shade(c, 0.5))
    d.line([(27 * s, 8 * s), (22 * s, 58 * s)], fill=(250, 245, 235, 255), width=3 * s)
    for y in range(14, 46, 6):
        d.line([(26 * s, y * s), (38 * s, (y - 4) * s)], fill=shade(c, 0.7), width=2 * s)


def apple(d, c):
    s = SS
    d.ellipse([8 * s, 14 * s, 52 * s, 56 * s], fill=shade(c, 1), outline=shade(c, 0.45), width=outline_width())
    d.line([(30 * s, 16 * s), (33 * s, 5 * s)], fill=(110, 70, 30, 255), width=3 * s)
    d.ellipse([33 * s, 5 * s, 46 * s, 13 * s], fill=(90, 180, 70, 255))
    gloss(d, (8 * s, 14 * s, 52 * s, 56 * s))


def hourglass(d, c):
    s = SS
    d.rectangle([12 * s, 4 * s, 48 * s, 10 * s], fill=(150, 100, 50, 255))
    d.rectangle([12 * s, 50 * s, 48 * s, 56 * s], fill=(150, 100, 50, 255))
    d.polygon([(16 * s, 10 * s), (44 * s, 10 * s), (31 * s, 30 * s), (44 * s, 50 * s), (16 * s, 50 * s), (29 * s, 30 * s)],
              fill=(210, 230, 240, 200), outline=(90, 100, 110, 255))
    d.polygon([(22 * s, 50 * s), (38 * s, 50 * s), (30 * s, 40 * s)], fill=shade(c, 1))
    d.polygon([(20 * s, 13 * s), (40 * s, 13 * s), (30 * s, 25 * s)], fill=shade(c, 1))


OBJECTS = [
    ("12144", gem, (230, 60, 80)), ("12145", potion, (90, 160, 255)), ("12787", coin, (250, 200, 40)),
    ("15711", sword, (200, 150, 60)), ("24955", shield, (170, 50, 40)), ("303907", key, (240, 190, 70)),
    ("33006", scroll, (180, 70, 50)), ("38677", ring, (245, 205, 80)), ("42026", mushroom, (220, 50, 40)),
    ("42044", crystal, (150, 90, 240)), ("50099", crown, (250, 205, 50)), ("50460", bomb, (70, 70, 90)),
    ("57207", feather, (240, 120, 60)), ("82074", apple, (210, 40, 40)), ("83023", hourglass, (240, 200, 100)),
]

EGGS = [
    ("23001", 60, (250, 189, 22)), ("23002", 60, (230, 250, 15)), ("23004", 60, (152, 18, 7)),
    ("23012", 60, (243, 189, 59)), ("23015", 52, (196, 141, 55)), ("23032", 60, (109, 97, 72)),
]


BACKGROUND_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "launcher", "ui", "assets",
                             "background", "background.js")


def object_blurs(path=BACKGROUND_JS):
    """File name (without .webp) -> (size shown in px, blur radius in px), from the OBJECTS table of background.js."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("var OBJECTS = ["):]
    table = table[:table.index("];")]
    out = {}
    for entry in re.finditer(r"\{[^{}]*\}", table):
        fields = dict(re.findall(r"(\w+):\s*'?([^,'}]+)'?", entry.group(0)))
        out[fields["file"].strip().removesuffix(".webp")] = (float(fields["size"]), float(fields["blur"]))
    return out


def blurred(img, shown, radius):
    """The image as the page would blur it at its shown size: a Gaussian of that radius (the CSS blur's standard
    deviation) in shown pixels, scaled to the image's own, on premultiplied colour so edges do not darken."""
    if radius <= 0:
        return img
    sigma = radius * img.width / shown
    return img.convert("RGBa").filter(ImageFilter.GaussianBlur(sigma)).convert("RGBA")


def draw_object(drawer, colour, shown=60, radius=0):
    img = canvas(60)
    drawer(ImageDraw.Draw(img), colour)
    return blurred(finish(img, 60), shown, radius)


def draw_egg(name, size, colour):
    img = canvas(size)
    d = ImageDraw.Draw(img)
    s = size * SS
    box = [s * 0.18, s * 0.06, s * 0.82, s * 0.94]
    d.ellipse(box, fill=shade(colour, 1), outline=shade(colour, 0.45), width=outline_width())
    rng = random.Random(name)
    for _ in range(7):
        r = s * rng.uniform(0.04, 0.08)
        x = rng.uniform(box[0] + r * 2, box[2] - r * 2)
        y = rng.uniform(box[1] + r * 3, box[3] - r * 3)
        d.ellipse([x - r, y - r, x + r, y + r], fill=shade(colour, 0.6))
    d.arc([box[0] + s * 0.05, s * 0.42, box[2] - s * 0.05, s * 0.62], 10, 170, fill=shade(colour, 1.35), width=int(s * 0.04))
    gloss(d, box)
    return finish(img, size)


def star_points(cx, cy, outer, inner, n=5, turn=-90):
    pts = []
    for i in range(n * 2):
        r = outer if i % 2 == 0 else inner
        a = math.radians(turn + i * 180 / n)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def draw_star():
    size = 88
    img = canvas(size)
    s = size * SS
    glow = Image.new("RGBA", img.size, (0, 0, 0, 0))
    ImageDraw.Draw(glow).polygon(star_points(s / 2, s / 2, s * 0.46, s * 0.22), fill=(249, 27, 0, 200))
    img = Image.alpha_composite(img, glow.filter(ImageFilter.GaussianBlur(s * 0.04)))
    d = ImageDraw.Draw(img)
    d.polygon(star_points(s / 2, s / 2, s * 0.42, s * 0.19), fill=(255, 170, 20, 255), outline=(200, 60, 0, 255),
              width=int(s * 0.02))
    d.polygon(star_points(s / 2, s / 2, s * 0.26, s * 0.12), fill=(255, 236, 150, 255))
    d.ellipse([s * 0.44, s * 0.44, s * 0.56, s * 0.56], fill=(255, 255, 240, 255))
    return finish(img, size)


def draw_explosion():
    frames, fw, fh = 37, 160, 116
    sheet = Image.new("RGBA", (frames * fw, fh), (0, 0, 0, 0))
    rng = random.Random("explosion")
    sparks = [(rng.uniform(0, 2 * math.pi), rng.uniform(0.55, 1.0), rng.uniform(1.2, 2.4)) for _ in range(26)]
    for i in range(frames):
        t = i / (frames - 1)
        # The first two frames are faint wind-up frames; the burst is full from the third on.
        strength = 0.25 + 0.3 * i if i < 2 else max(0.0, 1.0 - (t - 0.05) / 0.95) ** 0.8
        img = Image.new("RGBA", (fw * SS, fh * SS), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        cx, cy = fw * SS / 2, fh * SS / 2
        reach = (0.15 + 0.85 * math.sqrt(t)) * fh * SS * 0.6
        for k in range(10, 0, -1):
            r = reach * k / 10
            a = int(255 * strength * (1 - k / 11) ** 1.5)
            col = (255, int(120 + 120 * (1 - k / 10)), int(40 * (1 - k / 10)), a)
            d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=col)
        core = reach * 0.35 * (1 - t)
        if core > 0:
            d.ellipse([cx - core, cy - core, cx + core, cy + core], fill=(255, 250, 220, int(255 * strength)))
        for ang, speed, width in sparks:
            r0 = reach * speed * 0.8
            r1 = reach * speed * (1.15 + 0.4 * t)
            d.line([(cx + r0 * math.cos(ang), cy + r0 * math.sin(ang)), (cx + r1 * math.cos(ang), cy + r1 * math.sin(ang))],
                   fill=(255, 210, 90, int(230 * strength)), width=int(width * SS))
        frame = img.filter(ImageFilter.GaussianBlur(SS * 0.8)).resize((fw, fh), Image.LANCZOS)
        sheet.paste(frame, (i * fw, 0))
    return sheet


def save(img, out_dir, rel):
    path = os.path.join(out_dir, DECOR, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    img.save(tmp, format="WEBP", quality=90, method=6)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: background_images.py OUT_DIR\n")
        return 2
    out_dir = argv[1]
    blurs = object_blurs()
    if set(blurs) != {name for name, _, _ in OBJECTS}:
        sys.stderr.write("background_images.py: the objects of background.js are not the ones drawn here\n")
        return 1
    for name, drawer, colour in OBJECTS:
        save(draw_object(drawer, colour, *blurs[name]), out_dir, os.path.join("objects", name + ".webp"))
    for name, size, colour in EGGS:
        save(draw_egg(name, size, colour), out_dir, os.path.join("eggs", name + ".webp"))
    save(draw_star(), out_dir, "favicon-star.webp")
    save(draw_explosion(), out_dir, "explosion.webp")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
