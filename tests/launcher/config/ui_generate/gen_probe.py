#!/usr/bin/python3
# Writes the probe's page files below the folder it is given.
import os
import sys

out = sys.argv[1]
src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe-input.txt")
with open(src) as f:
    text = f.read()
os.makedirs(os.path.join(out, "assets", "deep"), exist_ok=True)
with open(os.path.join(out, "assets", "probe.txt"), "w") as f:
    f.write("made: " + text)
with open(os.path.join(out, "assets", "deep", "probe.js"), "w") as f:
    f.write("export const probe = 1;\n")
