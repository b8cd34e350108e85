#!/usr/bin/python3
"""The whole install against loopback nginx, measured against the floor a user reaches by hand.

For each case a generated release is packed with kitpress and served by nginx on 127.0.0.1; it is
installed through velmar_harness (the whole game_install command: manifest, downloads, reassembly,
installed manifest, prune) into a fresh root, in turns with the floor: aria2c fetching the same object
files at the same concurrency, then `cp -r` of the same game files into place and one `sync`. Every
ratio is taken within one run of this script. Each is run several times; min and median are printed.

Cases (all by default, or the names given after the run count):
  same-size   1,000 and 10,000 files of 100 bytes in one bundle: cost per file of the reassembly
  small10k    10,000 small files + 4 large, whole install / floor
  small1500   1,500 small files + 6 large, whole install / floor
  memory      peak memory at 4,000 and at 40,000 small files alone (the same bytes in all), sampled by phase
  cap         the bandwidth cap: every 2-second window of the bytes that reach the launcher's sockets

Usage: bench/install_bench.py [build-dir] [runs] [case...]   (defaults: build, 3, every case)
With VELMAR_BENCH_WRAP set (for example "perf record -g -o /tmp/p.data" or "strace -c -f -o /tmp/s.txt"),
each install runs under that command; its times are then the wrapped ones.
"""
import json, os, random, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CASES = sys.argv[3:] or ["same-size", "small10k", "small1500", "memory", "cap"]
MIB = 1 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def keypair(work):
    pem = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", pem], check=True)
    priv = subprocess.run(["openssl", "pkey", "-in", pem, "-outform", "DER"], check=True, capture_output=True).stdout
    pub = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True, capture_output=True).stdout
    return priv[-32:].hex(), pub[-32:].hex()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_build(src, small, size_range, large, folders=40):
    """A build tree: `small` files of random sizes in size_range (bundled), `large` files of 32 MiB (chunked)."""
    rnd = random.Random(7)
    shared = os.path.join(src, "shared")
    for i in range(small):
        write(os.path.join(shared, "content", "d%02d" % (i % folders), "f%05d.bin" % i),
              os.urandom(rnd.randint(*size_range)))
    for i in range(large):
        write(os.path.join(shared, "data", "big%d.bin" % i), os.urandom(32 * MIB + i))
    os.makedirs(os.path.join(shared, "ui"), exist_ok=True)
    write(os.path.join(shared, "VavurInvoker.swf"), os.urandom(100000))
    write(os.path.join(src, "windows", "Vavur.exe"), os.urandom(200000))
    write(os.path.join(src, "macos", "Contents", "Vavur"), os.urandom(1000))


def start_nginx(work, web, port):
    conf = os.path.join(work, "nginx.conf")
    os.makedirs(os.path.join(work, "nginx-logs"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(("user root;\n" if os.geteuid() == 0 else "") +
                "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                "error_log %s/nginx-logs/error.log warn;\nevents { worker_connections 1024; }\n"
                "http { access_log off; sendfile on; keepalive_requests 100000;\n"
                "  client_body_temp_path %s/t1; proxy_temp_path %s/t2; fastcgi_temp_path %s/t3;\n"
                "  uwsgi_temp_path %s/t4; scgi_temp_path %s/t5;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % (work, work, work, work, work, work, work, port, web))
    p = subprocess.Popen(["nginx", "-p", work, "-c", conf])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p
        except OSError:
            time.sleep(0.025)
    raise SystemExit("nginx did not start")


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait()


class RssSampler(threading.Thread):
    """Samples a process's resident memory every few milliseconds, keeping the peak of each phase, and its
    high-water mark (VmHWM), which the kernel keeps between samples. The high-water mark is the peak: the
    rusage of wait4 is not, as it also counts what this script had resident when it forked the process."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.phase, self.peaks, self.done, self.hwm = pid, "start", {}, False, 0

    def run(self):
        path = "/proc/%d/status" % self.pid
        while not self.done:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm = max(self.hwm, int(line.split()[1]))
                        elif line.startswith("VmRSS:"):
                            kib = int(line.split()[1])
                            self.peaks[self.phase] = max(self.peaks.get(self.phase, 0), kib)
                            break
            except OSError:
                return
            time.sleep(0.003)


def run_install(work, name, port, pubkey, bandwidth=0):
    appdata = os.path.join(work, name, "roaming")
    settings_dir = os.path.join(appdata, "com.velmar.launcher")
    os.makedirs(settings_dir, exist_ok=True)
    with open(os.path.join(settings_dir, "launcher-settings.json"), "w") as f:
        json.dump({"network": {"bandwidthMbps": bandwidth}}, f)
    env = dict(os.environ, APPDATA=appdata, LOCALAPPDATA=os.path.join(work, name, "local"),
               XDG_CONFIG_HOME=appdata, VELMAR_GAME_INSTALL_DIR=os.path.join(work, name, "game"),
               VELMAR_GAME_MANIFEST_URL="http://127.0.0.1:%d/manifest-latest.json" % port,
               VELMAR_UI_CACHE_DIR=os.path.join(work, name, "ui"))
    env.pop("VELMAR_WEBSITE_BASE", None)
    env.pop("VELMAR_LAUNCHER_LOG", None)
    t0 = time.monotonic()
    wrap = os.environ.get("VELMAR_BENCH_WRAP", "").split()
    p = subprocess.Popen(wrap + [os.path.join(BIN, "velmar_harness"), "--manifest-pubkey", pubkey], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sampler = RssSampler(p.pid)
    sampler.start()
    p.stdin.write(b'{"id":1,"cmd":"game_install","args":{"channel":"live"}}\n')
    p.stdin.close()
    marks = {}
    reply = None
    for raw in p.stdout:
        try:
            line = json.loads(raw)
        except ValueError:
            continue  # a wrapping tool's own words
        now = time.monotonic()
        if line.get("event") == "game://status":
            kind = line["payload"]["state"]["kind"]
            if kind == "downloading" and "first_downloading" not in marks:
                sampler.phase = "download"
            if kind == "verifying":
                sampler.phase = "reassembly"
            marks.setdefault("first_" + kind, now)
        elif line.get("id") == 1:
            reply = line
            marks["done"] = now
    _, status, usage = os.wait4(p.pid, 0)
    sampler.done = True
    sampler.join()
    if not reply or "ok" not in reply:
        raise SystemExit("install failed: %r" % (reply,))
    marks["t0"] = t0
    marks["rss"] = max([sampler.hwm] + list(sampler.peaks.values()))  # KiB
    marks["phases"] = sampler.peaks
    return marks


def stats(ts):
    return "min %7.2f s  median %7.2f s  (%s)" % (min(ts), statistics.median(ts), " ".join("%.2f" % t for t in ts))


def ratio_line(label, ours, floor, goal):
    print("  %-34s median %.2f, min %.2f (goal %s)"
          % (label, statistics.median(ours) / statistics.median(floor), min(ours) / min(floor), goal))


class Release:
    """A packed release served by nginx, its game files kept for the floor's copy."""

    def __init__(self, work, name, small, size_range, large, folders=40, store_port=None):
        self.base = os.path.join(work, name)
        self.src, self.web = os.path.join(self.base, "src"), os.path.join(self.base, "web")
        make_build(self.src, small, size_range, large, folders)
        seed, self.pub = keypair(self.base)
        write(os.path.join(self.base, "sign.key"), seed.encode())
        self.port = free_port()
        # The objects are asked of store_port (a proxy's) when one is given, else of nginx itself.
        self.store_port = store_port or self.port
        out = os.path.join(self.base, "out")
        subprocess.run([os.path.join(BIN, "kitpress"), "--shared", os.path.join(self.src, "shared"),
                        "--windows-overlay", os.path.join(self.src, "windows"),
                        "--macos-overlay", os.path.join(self.src, "macos"), "--output", out, "--version", "1.0.0",
                        "--chunk-store-base", "http://127.0.0.1:%d/store/" % self.store_port,
                        "--sign-key", os.path.join(self.base, "sign.key")], check=True, stderr=subprocess.DEVNULL)
        os.makedirs(self.web)
        shutil.move(os.path.join(out, "store"), os.path.join(self.web, "store"))
        shutil.copy(os.path.join(out, "manifest-1.0.0.json"), os.path.join(self.web, "manifest-latest.json"))
        shutil.copy(os.path.join(out, "manifest-1.0.0.json.sig"), os.path.join(self.web, "manifest-latest.json.sig"))
        shutil.rmtree(out)
        self.objects, self.total = [], 0
        for d in sorted(os.listdir(os.path.join(self.web, "store"))):
            for f in sorted(os.listdir(os.path.join(self.web, "store", d))):
                self.objects.append((d, f))
                self.total += os.path.getsize(os.path.join(self.web, "store", d, f))
        manifest = os.path.join(self.web, "manifest-latest.json")
        self.manifest_bytes = os.path.getsize(manifest)
        self.files = json.load(open(manifest))["totals"]["windows"]["files"]
        self.nginx = start_nginx(self.base, self.web, self.port)
        self.aria_list = os.path.join(self.base, "aria2.txt")
        with open(self.aria_list, "w") as f:
            for d, obj in self.objects:
                f.write("http://127.0.0.1:%d/store/%s/%s\n  dir=%s\n  out=%s\n"
                        % (self.port, d, obj, os.path.join(self.base, "floor", "cas", d), obj))

    def describe(self, label, concurrency):
        print("\n%s: %d files, %d objects, %.1f MiB, manifest %.1f MB; concurrency %d"
              % (label, self.files, len(self.objects), self.total / MIB, self.manifest_bytes / 1e6, concurrency))

    def install(self, run, **kw):
        subprocess.run(["sync"], check=True)
        name = "ours%d" % run
        marks = run_install(self.base, name, self.port, self.pub, **kw)
        shutil.rmtree(os.path.join(self.base, name))
        return marks

    def floor(self, concurrency):
        """aria2c for the objects, cp -r for the game files, one sync; the seconds of each part."""
        subprocess.run(["sync"], check=True)
        dest = os.path.join(self.base, "floor")
        t0 = time.monotonic()
        p = subprocess.run(["aria2c", "-i", self.aria_list, "-j", str(concurrency), "-x", "1", "--file-allocation=none",
                            "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error",
                            "--summary-interval=0", "--download-result=hide"], stdout=subprocess.DEVNULL)
        if p.returncode != 0:
            raise SystemExit("aria2c failed")
        t1 = time.monotonic()
        app = os.path.join(dest, "app")
        subprocess.run(["cp", "-r", os.path.join(self.src, "shared"), app], check=True)
        subprocess.run(["cp", "-r", os.path.join(self.src, "windows", "."), app], check=True)
        t2 = time.monotonic()
        subprocess.run(["sync"], check=True)
        t3 = time.monotonic()
        shutil.rmtree(dest)
        return {"aria2c": t1 - t0, "cp -r": t2 - t1, "sync": t3 - t2, "floor": t3 - t0}

    def close(self):
        stop(self.nginx)
        shutil.rmtree(self.base, ignore_errors=True)


def compare(rel, label, concurrency, goal):
    """Ours and the floor in turns; prints the times and the ratio of the whole install to the floor."""
    rel.describe(label, concurrency)
    whole, download, reassembly, floors = [], [], [], {}
    for run in range(RUNS):
        m = rel.install(run)
        whole.append(m["done"] - m["t0"])
        download.append(m["first_verifying"] - m["first_downloading"])
        reassembly.append(m["done"] - m["first_verifying"])
        for k, v in rel.floor(concurrency).items():
            floors.setdefault(k, []).append(v)
    print("  velmar whole install      %s" % stats(whole))
    print("    download step           %s" % stats(download))
    print("    reassembly to reply     %s" % stats(reassembly))
    print("  floor (aria2c+cp+sync)    %s" % stats(floors["floor"]))
    for k in ("aria2c", "cp -r", "sync"):
        print("    %-23s %s" % (k, stats(floors[k])))
    ratio_line("ratio whole install / floor:", whole, floors["floor"], goal)
    ratio_line("ratio download step / aria2c:", download, floors["aria2c"], "-")
    return whole, reassembly, floors


def case_same_size(work, concurrency):
    per_file = {}
    for n in (1000, 10000):
        rel = Release(work, "same%d" % n, n, (100, 100), 0, folders=1)
        try:
            whole, reassembly, floors = compare(rel, "same-size: %d files of 100 B in one bundle" % n, concurrency, "-")
            per_file[n] = [t / n * 1e3 for t in reassembly]
            print("  reassembly per file       min %.3f ms  median %.3f ms" % (min(per_file[n]), statistics.median(per_file[n])))
        finally:
            rel.close()
    print("\nsame-size: reassembly cost per file, 10,000 / 1,000 files: median %.2f, min %.2f (goal <= 2)"
          % (statistics.median(per_file[10000]) / statistics.median(per_file[1000]), min(per_file[10000]) / min(per_file[1000])))


def case_layout(work, concurrency, name, label, small, size_range, large):
    rel = Release(work, name, small, size_range, large)
    try:
        compare(rel, label, concurrency, "<= 1.2")
    finally:
        rel.close()


def case_memory(work, concurrency):
    """The same bytes (20 MiB, one bundle) in ten times the files, small files alone: what grows is what
    the install keeps per file."""
    peaks = {}
    for n, size_range in ((4000, (2560, 7680)), (40000, (256, 768))):
        rel = Release(work, "mem%d" % n, n, size_range, 0)
        try:
            rel.describe("memory: %d small files alone" % n, concurrency)
            rss, phases = [], {}
            for run in range(RUNS):
                m = rel.install(run)
                rss.append(m["rss"] / 1024)
                for k, v in m["phases"].items():
                    phases.setdefault(k, []).append(v / 1024)
            print("  peak RSS          min %7.1f MiB  median %7.1f MiB" % (min(rss), statistics.median(rss)))
            for k in ("start", "download", "reassembly"):
                if k in phases:
                    print("    %-15s min %7.1f MiB  median %7.1f MiB" % (k, min(phases[k]), statistics.median(phases[k])))
            peaks[n] = rss
        finally:
            rel.close()
    print("\nmemory: peak at 40,000 files / peak at 4,000: median %.2f, max %.2f (goal <= 1.5)"
          % (statistics.median(peaks[40000]) / statistics.median(peaks[4000]), max(peaks[40000]) / min(peaks[4000])))
    print("memory: growth per file from 4,000 to 40,000 files: median %.2f KiB"
          % ((statistics.median(peaks[40000]) - statistics.median(peaks[4000])) * 1024 / 36000))


class CountingProxy(threading.Thread):
    """A TCP proxy in front of nginx that timestamps every block it passes to the launcher. Its sockets
    toward the launcher have a small send buffer, so a block counts when the launcher's side takes it."""

    def __init__(self, port, upstream_port):
        super().__init__(daemon=True)
        self.upstream = upstream_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.blocks = []  # (monotonic time, bytes)

    def run(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            up = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self.pipe, args=(client, up, False), daemon=True).start()
            threading.Thread(target=self.pipe, args=(up, client, True), daemon=True).start()

    def pipe(self, src, dst, count):
        try:
            while True:
                data = src.recv(16384)
                if not data:
                    break
                dst.sendall(data)
                if count:
                    with self.lock:
                        self.blocks.append((time.monotonic(), len(data)))
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


def case_cap(work, concurrency):
    proxy_port = free_port()
    rel = Release(work, "cap", 1500, (512, 64 * 1024), 6, store_port=proxy_port)
    try:
        cap = max(1, int(round(rel.total / MIB / 10)))  # about 10 s for the whole release
        rel.describe("bandwidth cap %d MiB/s (1,500 small files + 6 large)" % cap, concurrency)
        rate = cap * MIB
        worst, averages = [], []
        proxy = CountingProxy(proxy_port, rel.port)
        proxy.start()
        for run in range(RUNS):
            subprocess.run(["sync"], check=True)
            name = "capped%d" % run
            # The manifest straight from nginx; the objects through the proxy (the store base names it).
            m = run_install(rel.base, name, rel.port, rel.pub, bandwidth=cap)
            shutil.rmtree(os.path.join(rel.base, name))
            start, end = m["first_downloading"], m["first_verifying"]
            with proxy.lock:
                blocks = [(t, n) for t, n in proxy.blocks if start - 0.5 <= t <= end + 0.5]
            total = sum(n for _, n in blocks)
            took = end - start
            averages.append(total / took / rate)
            # Every 2-second window starting at a multiple of 0.1 s within the download step.
            bins = [0] * (int((end - start) / 0.1) + 2)
            for t, n in blocks:
                bins[max(0, min(len(bins) - 1, int((t - start) / 0.1)))] += n
            windows = [sum(bins[i:i + 20]) / (2 * rate) for i in range(max(1, len(bins) - 19))]
            worst.append(max(windows))
            print("  run %d: download step %.2f s, %.1f MiB; average %.3f of the cap; worst 2 s window %.3f of the cap"
                  " (first %.3f)" % (run, took, total / MIB, averages[-1], worst[-1], windows[0]))
        proxy.close()
        print("  worst 2-second window / cap: median %.3f, max %.3f (goal <= 1.1)" % (statistics.median(worst), max(worst)))
        print("  average rate / cap:          median %.3f" % statistics.median(averages))
    finally:
        rel.close()


def main():
    nproc = len(os.sched_getaffinity(0))
    concurrency = max(2, min(16, nproc))
    work = tempfile.mkdtemp(prefix="velmar-install-bench-")
    try:
        load = os.getloadavg()
        print("%d CPUs; load average %.1f %.1f %.1f; %d runs each" % (nproc, load[0], load[1], load[2], RUNS))
        for case in CASES:
            if case == "same-size":
                case_same_size(work, concurrency)
            elif case == "small10k":
                case_layout(work, concurrency, "l10k", "10,000 small files + 4 large", 10000, (512, 24 * 1024), 4)
            elif case == "small1500":
                case_layout(work, concurrency, "l1500", "1,500 small files + 6 large", 1500, (512, 64 * 1024), 6)
            elif case == "memory":
                case_memory(work, concurrency)
            elif case == "cap":
                case_cap(work, concurrency)
            else:
                raise SystemExit("unknown case %s" % case)
        load = os.getloadavg()
        print("\nload average at the end %.1f %.1f %.1f" % load)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
