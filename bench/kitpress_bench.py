#!/usr/bin/python3
"""kitpress against `cp -r` + `sync` and against restic on the same build trees.

Two trees: one 1 GiB file, and 4,000 small files plus 4 large ones (1 GiB in all). The tools run in turns,
several turns per tree, each run into a fresh output (a fresh repository for restic, with
`--compression off`), with `sync` before the clock starts and as part of every timed run, so that each
time includes getting the bytes onto the disk (kitpress flushes its store itself; the sync after it finds
little left). Source files are read from a warm page cache by all of them. restic runs on the 1 GiB file
only, where its row of the goals is.

Each row is a same-run ratio: the ratio of the medians, of the minima, and the median of the ratios of
each turn (the tools of one turn run back to back, so a burst of load from elsewhere tends to hit them
alike). kitpress's own processor time (user + system) is shown too: on a shared machine it moves less
than the wall time. With --baseline, a second kitpress binary (an earlier build) runs in every turn too,
so that before and after are measured under the same load.

Usage: bench/kitpress_bench.py [build-dir] [turns] [--baseline PATH]   (defaults: build, 5)
"""
import os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = sys.argv[1:]
BASELINE = None
if "--baseline" in args:
    i = args.index("--baseline")
    BASELINE = os.path.abspath(args[i + 1])
    del args[i:i + 2]
BUILD = os.path.abspath(args[0] if len(args) > 0 else os.path.join(ROOT, "build"))
TURNS = int(args[1]) if len(args) > 1 else 5
KITPRESS = os.path.join(BUILD, "bin", "kitpress")
HAVE_TIME = os.access("/usr/bin/time", os.X_OK)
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
    # (label, tree, goal for kitpress / cp+sync, goal for kitpress / restic or None when restic is not run)
    return [("one 1 GiB file", one, 1.2, 0.5), ("4,000 small + 4 large files, 1 GiB", tree, 1.5, None)]


def timed(argv, env=None, rss_file=None):
    """Runs the command then sync; returns wall seconds, the command's processor seconds and, with rss_file,
    its peak RSS in KiB."""
    # A child's peak RSS as the system counts it starts from its parent's before exec (this script's), so
    # the peak is taken by GNU time, a small parent of the command.
    if rss_file:
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    subprocess.run(["sync"], check=True)
    t = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    subprocess.run(["sync"], check=True)
    seconds = time.monotonic() - t
    rss = 0
    if rss_file:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    return seconds, usage.ru_utime + usage.ru_stime, rss


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ratio_line(name, a, b, goal):
    per_turn = statistics.median(x / y for x, y in zip(a, b))
    print("  %-28s median %.2f, min %.2f, per turn %.2f (goal <= %.1f)"
          % (name, statistics.median(a) / statistics.median(b), min(a) / min(b), per_turn, goal))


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
        print("%s; %d CPUs; %d turns each; load %s" % (version, os.cpu_count(), TURNS, load()))
        programs = [("kitpress", KITPRESS)] + ([("baseline", BASELINE)] if BASELINE else [])
        for label, src, cp_goal, restic_goal in make_trees(work):
            # Warm the page cache with the sources for every tool alike.
            subprocess.run(["cat"] + [os.path.join(d, f) for d, _, fs in os.walk(src) for f in fs],
                           stdout=subprocess.DEVNULL, check=True)
            times = {name: [] for name, _ in programs}
            cpu = {name: [] for name, _ in programs}
            times["cp -r + sync"] = []
            if restic_goal is not None:
                times["restic backup"] = []
            peak = {}
            for _ in range(TURNS):
                out = os.path.join(work, "out")
                for name, binary in programs:
                    t, c, rss = timed([binary, "--shared", os.path.join(src, "shared"), "--windows-overlay",
                                       os.path.join(src, "windows"), "--macos-overlay", os.path.join(src, "macos"),
                                       "--output", out, "--version", "1", "--chunk-store-base",
                                       "https://cdn.example/", "--sign-key", key],
                                      rss_file=os.path.join(work, "rss") if HAVE_TIME else None)
                    times[name].append(t)
                    cpu[name].append(c)
                    peak[name] = max(peak.get(name, 0), rss)
                    shutil.rmtree(out)

                t, _, _ = timed(["cp", "-r", src, out])
                times["cp -r + sync"].append(t)
                shutil.rmtree(out)

                if restic_goal is not None:
                    repo = os.path.join(work, "repo")
                    subprocess.run(["restic", "init", "--repo", repo], env=env, check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    t, _, _ = timed(["restic", "backup", "--repo", repo, "--compression", "off", src], env)
                    times["restic backup"].append(t)
                    shutil.rmtree(repo)
            print("\n%s (load %s)" % (label, load()))
            for name, ts in times.items():
                extra = ""
                if name in cpu:
                    extra = "  cpu median %.2f s" % statistics.median(cpu[name])
                print("  %-14s min %6.2f s  median %6.2f s  (%s)%s" % (name, min(ts), statistics.median(ts),
                                                                      " ".join("%.2f" % x for x in ts), extra))
            for name, _ in programs:
                ratio_line("%s / cp+sync:" % name, times[name], times["cp -r + sync"], cp_goal)
                if restic_goal is not None:
                    ratio_line("%s / restic:" % name, times[name], times["restic backup"], restic_goal)
            if HAVE_TIME:
                print("  peak RSS: %s (bound 64 MiB)" % ", ".join("%s %.1f MiB" % (n, kib / 1024) for n, kib in peak.items()))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
