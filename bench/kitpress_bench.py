#!/usr/bin/python3
"""kitpress against `cp -r` + `sync` and against restic on the same build trees.

Two trees: one 1 GiB file, and 4,000 small files plus 4 large ones (1 GiB in all). Each tool runs several
times per tree, in turns, each run into a fresh output (a fresh repository for restic, with
`--compression off`), with `sync` before the clock starts and as part of every timed run, so that each
time includes getting the bytes onto the disk (kitpress flushes its store itself; the sync after it
finds little left). Source files are read from a warm page cache by all three. Prints min and median of
each, the ratios of the medians (and of the minima), and kitpress's peak memory.

Usage: bench/kitpress_bench.py [build-dir] [runs]   (defaults: build, 3)
"""
import os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
KITPRESS = os.path.join(BUILD, "bin", "kitpress")
MIB = 1 << 20


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_trees(work):
    one = os.path.join(work, "one-file")
    write_random(os.path.join(one, "shared", "data", "world.pak"), 1024 * MIB)
    tree = os.path.join(work, "tree")
    small_total = 0
    for i in range(4000):
        size = 1024 + (i * 7919) % (120 * 1024)  # 1 KiB .. 121 KiB
        write_random(os.path.join(tree, "shared", "content", "d%02d" % (i % 50), "f%04d.bin" % i), size)
        small_total += size
    large = (1024 * MIB - small_total) // 4
    for i in range(4):
        write_random(os.path.join(tree, "shared", "data", "big%d.pak" % i), large)
    for t in (one, tree):
        os.makedirs(os.path.join(t, "windows"), exist_ok=True)
        os.makedirs(os.path.join(t, "macos"), exist_ok=True)
    return [("one 1 GiB file", one), ("4,000 small + 4 large files, 1 GiB", tree)]


def timed(argv, env=None):
    """Runs the command then sync; returns seconds and the command's peak RSS in KiB."""
    subprocess.run(["sync"], check=True)
    t = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    subprocess.run(["sync"], check=True)
    return time.monotonic() - t, usage.ru_maxrss


def main():
    work = tempfile.mkdtemp(prefix="velmar-kitpress-bench-")
    try:
        key = os.path.join(work, "sign.key")
        with open(key, "w") as f:
            f.write("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n")
        password = os.path.join(work, "restic-password")
        with open(password, "w") as f:
            f.write("bench only\n")
        env = dict(os.environ, RESTIC_PASSWORD_FILE=password, RESTIC_CACHE_DIR=os.path.join(work, "restic-cache"))
        version = subprocess.run(["restic", "version"], capture_output=True, text=True).stdout.strip()
        print("%s; %d CPUs; %d runs each" % (version, os.cpu_count(), RUNS))
        for label, src in make_trees(work):
            # Warm the page cache with the sources for every tool alike.
            subprocess.run(["cat"] + [os.path.join(d, f) for d, _, fs in os.walk(src) for f in fs],
                           stdout=subprocess.DEVNULL, check=True)
            times = {"kitpress": [], "cp -r + sync": [], "restic backup": []}
            peak = 0
            for _ in range(RUNS):
                out = os.path.join(work, "out")
                t, rss = timed([KITPRESS, "--shared", os.path.join(src, "shared"), "--windows-overlay",
                                os.path.join(src, "windows"), "--macos-overlay", os.path.join(src, "macos"),
                                "--output", out, "--version", "1", "--chunk-store-base", "https://cdn.example/",
                                "--sign-key", key])
                times["kitpress"].append(t)
                peak = max(peak, rss)
                shutil.rmtree(out)

                t, _ = timed(["cp", "-r", src, out])
                times["cp -r + sync"].append(t)
                shutil.rmtree(out)

                repo = os.path.join(work, "repo")
                subprocess.run(["restic", "init", "--repo", repo], env=env, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                t, _ = timed(["restic", "backup", "--repo", repo, "--compression", "off", src], env)
                times["restic backup"].append(t)
                shutil.rmtree(repo)
            print("\n%s" % label)
            for name, ts in times.items():
                print("  %-14s min %6.2f s  median %6.2f s  (%s)" % (name, min(ts), statistics.median(ts),
                                                                    " ".join("%.2f" % x for x in ts)))
            k, c, r = (times[n] for n in ("kitpress", "cp -r + sync", "restic backup"))
            print("  kitpress / cp+sync: median %.2f, min %.2f (goal <= 1.5)"
                  % (statistics.median(k) / statistics.median(c), min(k) / min(c)))
            print("  kitpress / restic:  median %.2f, min %.2f (goal <= 0.5)"
                  % (statistics.median(k) / statistics.median(r), min(k) / min(r)))
            print("  kitpress peak RSS %.1f MiB (bound 64 MiB)" % (peak / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
