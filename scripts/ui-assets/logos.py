#!/usr/bin/env python3
"""Draws the page's wordmark (assets/logo-hero.png, 1600 x 900, palette PNG with transparency)
and emblem (assets/logo-mark.webp, 512 x 512) under the output folder given as the only argument."""
import math
import os
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

SERIF_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"
GOLD_TOP = (255, 226, 92)
GOLD_MID = (251, 210, 0)
GOLD_LOW = (196, 132, 12)
RED = (250, 18, 0)


def vertical_gradient(size, stops):
    """An RGBA image filled top to bottom through the (position, colour) stops."""
    w, h = size
    column = Image.new("RGBA", (1, h))
    px = column.load()
    for y in range(h):
        t = y / max(1, h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                k = (t - p0) / max(1e-9, p1 - p0)
                px[0, y] = tuple(round(a + (b - a) * k) for a, b in zip(c0, c1)) + (255,)
                break
    return column.resize((w, h))


def gold_fill(size):
    return vertical_gradient(size, [(0.0, GOLD_TOP), (0.55, GOLD_MID), (1.0, GOLD_LOW)])


def shaded(mask, size):
    """Gold lettering with a dark outline and a soft red glow, cut out by the mask."""
    outline = mask.filter(ImageFilter.MaxFilter(9))
    # the glow is soft anyway: grow and blur it at a quarter of the size
    small = mask.resize((size[0] // 4, size[1] // 4), Image.BILINEAR)
    glow = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.GaussianBlur(5)).resize(size, Image.BILINEAR)
    out = Image.new("RGBA", size, (0, 0, 0, 0))
    out.paste(Image.new("RGBA", size, RED + (255,)), (0, 0), glow.point(lambda v: v * 45 // 100))
    out.paste(Image.new("RGBA", size, (40, 22, 4, 255)), (0, 0), outline)
    out.paste(gold_fill(size), (0, 0), mask)
    # a light bevel along the upper edges of the letters
    shifted = ImageChops.offset(mask, 0, 4)
    bevel = ImageChops.subtract(mask, shifted).point(lambda v: v * 60 // 100)
    out.paste(Image.new("RGBA", size, (255, 246, 200, 255)), (0, 0), bevel)
    return out


def wordmark(path):
    size = (1600, 900)
    mask = Image.new("L", size, 0)
    draw = ImageDraw.Draw(mask)
    font = ImageFont.truetype(SERIF_BOLD, 300)
    text = "NERITH"
    box = draw.textbbox((0, 0), text, font=font)
    tw, th = box[2] - box[0], box[3] - box[1]
    x = (size[0] - tw) // 2 - box[0]
    y = (size[1] - th) // 2 - box[1] - 40
    draw.text((x, y), text, font=font, fill=255)
    # an ornament under the name: a line with a diamond in the middle
    cy = y + box[3] + 100
    draw.rectangle((260, cy - 4, 700, cy + 4), fill=255)
    draw.rectangle((900, cy - 4, 1340, cy + 4), fill=255)
    draw.polygon([(800, cy - 40), (840, cy), (800, cy + 40), (760, cy)], fill=255)
    img = shaded(mask, size)
    pal = img.quantize(colors=128, method=Image.Quantize.FASTOCTREE)
    pal.save(path, optimize=True)


def emblem(path):
    size = (512, 512)
    mask = Image.new("L", size, 0)
    draw = ImageDraw.Draw(mask)
    cx, cy = 256, 256
    # an eight-pointed star frame around the initial
    points = []
    for i in range(16):
        r = 236 if i % 2 == 0 else 176
        a = math.pi / 8 * i - math.pi / 2
        points.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    draw.polygon(points, fill=255)
    draw.ellipse((cx - 150, cy - 150, cx + 150, cy + 150), fill=0)
    draw.ellipse((cx - 132, cy - 132, cx + 132, cy + 132), fill=255)
    draw.ellipse((cx - 120, cy - 120, cx + 120, cy + 120), fill=0)
    font = ImageFont.truetype(SERIF_BOLD, 190)
    box = draw.textbbox((0, 0), "N", font=font)
    draw.text((cx - (box[0] + box[2]) / 2, cy - (box[1] + box[3]) / 2), "N", font=font, fill=255)
    img = shaded(mask, size)
    img.save(path, "WEBP", quality=90, method=6)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: logos.py OUTPUT_DIR")
    assets = os.path.join(sys.argv[1], "assets")
    os.makedirs(assets, exist_ok=True)
    wordmark(os.path.join(assets, "logo-hero.png"))
    emblem(os.path.join(assets, "logo-mark.webp"))


if __name__ == "__main__":
    main()
