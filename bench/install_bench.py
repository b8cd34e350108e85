#!/usr/bin/python3
"""The whole install against loopback nginx, compared with aria2c fetching the same objects.

For each of two layouts (1,500 and 10,000 small files plus large ones, a few hundred MiB) packs a
generated release with kitpress, serves it with nginx on 127.0.0.1, installs it through velmar_harness
(the whole game_install command: manifest, downloads, reassembly, installed manifest, prune) into a
fresh root, and downloads the same object files with aria2c at the same concurrency, in turns, several
runs each. Prints min and median of the whole install, of its download step and of aria2c, the ratios
of both to aria2c, and the peak memory of each. Then checks how closely the bandwidth cap holds over
about 10 s.

Usage: bench/install_bench.py [build-dir] [runs]   (defaults: build, 3)
"""
import json, os, random, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
LAYOUTS = [("1,500 small files + 6 large", 1500, 64 * 1024, 6), ("10,000 small files + 4 large", 10000, 24 * 1024, 4)]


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


def make_build(src, small, small_max, large):
    rnd = random.Random(7)
    shared = os.path.join(src, "shared")
    for i in range(small):  # small files, bundled
        d = os.path.join(shared, "content", "d%02d" % (i % 40))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(rnd.randint(512, small_max)))
    os.makedirs(os.path.join(shared, "data"), exist_ok=True)
    for i in range(large):  # large files, chunked
        with open(os.path.join(shared, "data", "big%d.bin" % i), "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024 + i))
    os.makedirs(os.path.join(shared, "ui"), exist_ok=True)
    open(os.path.join(shared, "VavurInvoker.swf"), "wb").write(os.urandom(100000))
    os.makedirs(os.path.join(src, "windows"), exist_ok=True)
    open(os.path.join(src, "windows", "Vavur.exe"), "wb").write(os.urandom(200000))
    os.makedirs(os.path.join(src, "macos", "Contents"), exist_ok=True)
    open(os.path.join(src, "macos", "Contents", "Vavur"), "wb").write(os.urandom(1000))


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


def wait_child(p):
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss  # KiB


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
    p = subprocess.Popen([os.path.join(BIN, "velmar_harness"), "--manifest-pubkey", pubkey], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    p.stdin.write(b'{"id":1,"cmd":"game_install","args":{"channel":"live"}}\n')
    p.stdin.close()
    marks = {}
    reply = None
    for raw in p.stdout:
        line = json.loads(raw)
        now = time.monotonic()
        if line.get("event") == "game://status":
            kind = line["payload"]["state"]["kind"]
            marks.setdefault("first_" + kind, now)
            marks["last_" + kind] = now
            if kind == "downloading":
                marks["bytes"] = line["payload"]["progress"]["bytesDone"]
        elif line.get("id") == 1:
            reply = line
            marks["done"] = now
    rss = wait_child(p)
    if not reply or "ok" not in reply:
        raise SystemExit("install failed: %r" % (reply,))
    return t0, marks, rss


def stats(ts):
    return "min %6.2f s  median %6.2f s  (%s)" % (min(ts), statistics.median(ts), " ".join("%.2f" % t for t in ts))


def bench_layout(work, label, small, small_max, large, concurrency):
    base = os.path.join(work, "layout%d" % small)
    src, web = os.path.join(base, "src"), os.path.join(base, "web")
    make_build(src, small, small_max, large)
    seed, pub = keypair(base)
    open(os.path.join(base, "sign.key"), "w").write(seed)
    port = free_port()
    out = os.path.join(base, "out")
    subprocess.run([os.path.join(BIN, "kitpress"), "--shared", os.path.join(src, "shared"),
                    "--windows-overlay", os.path.join(src, "windows"), "--macos-overlay", os.path.join(src, "macos"),
                    "--output", out, "--version", "1.0.0", "--chunk-store-base", "http://127.0.0.1:%d/store/" % port,
                    "--sign-key", os.path.join(base, "sign.key")], check=True, stderr=subprocess.DEVNULL)
    shutil.rmtree(src)
    os.makedirs(web)
    shutil.move(os.path.join(out, "store"), os.path.join(web, "store"))
    shutil.copy(os.path.join(out, "manifest-1.0.0.json"), os.path.join(web, "manifest-latest.json"))
    shutil.copy(os.path.join(out, "manifest-1.0.0.json.sig"), os.path.join(web, "manifest-latest.json.sig"))
    objects = []
    total = largest = 0
    for d in sorted(os.listdir(os.path.join(web, "store"))):
        for f in sorted(os.listdir(os.path.join(web, "store", d))):
            objects.append((d, f))
            size = os.path.getsize(os.path.join(web, "store", d, f))
            total += size
            largest = max(largest, size)
    mib = total / 1048576
    bound = (concurrency * largest) / 1048576 + 32
    files = json.load(open(os.path.join(web, "manifest-latest.json")))["totals"]["windows"]["files"]
    print("\n%s: %d files, %d objects, %.1f MiB; concurrency %d" % (label, files, len(objects), mib, concurrency))
    nginx = start_nginx(base, web, port)
    try:
        lst = os.path.join(base, "aria2.txt")
        with open(lst, "w") as f:
            for d, name in objects:
                f.write("http://127.0.0.1:%d/store/%s/%s\n  dir=%s\n  out=%s\n" % (port, d, name, os.path.join(base, "aria2", d), name))
        whole_t, dl_t, aria_t, ours_rss, aria_rss = [], [], [], 0, 0
        for run in range(RUNS):
            # Ours: manifest, downloads with two hash checks, reassembly, installed manifest, prune.
            subprocess.run(["sync"], check=True)
            name = "ours%d" % run
            t0, marks, rss = run_install(base, name, port, pub)
            whole_t.append(marks["done"] - t0)
            dl_t.append(marks["first_verifying"] - marks["first_downloading"])
            ours_rss = max(ours_rss, rss)
            shutil.rmtree(os.path.join(base, name))

            # aria2c: the same object files at the same concurrency.
            subprocess.run(["sync"], check=True)
            a0 = time.monotonic()
            p = subprocess.Popen(["aria2c", "-i", lst, "-j", str(concurrency), "-x", "1", "--file-allocation=none",
                                  "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error",
                                  "--summary-interval=0", "--download-result=hide", "--check-certificate=false"],
                                 stdout=subprocess.DEVNULL)
            aria_rss = max(aria_rss, wait_child(p))
            aria_t.append(time.monotonic() - a0)
            if p.returncode != 0:
                raise SystemExit("aria2c failed")
            shutil.rmtree(os.path.join(base, "aria2"))
        print("  velmar whole install  %s; peak RSS %.1f MiB (bound %.0f MiB)" % (stats(whole_t), ours_rss / 1024, bound))
        print("  velmar download step  %s" % stats(dl_t))
        print("  aria2c                %s; peak RSS %.1f MiB" % (stats(aria_t), aria_rss / 1024))
        print("  ratio whole install / aria2c: median %.2f, min %.2f (goal <= 1.3)"
              % (statistics.median(whole_t) / statistics.median(aria_t), min(whole_t) / min(aria_t)))
        print("  ratio download step / aria2c: median %.2f, min %.2f"
              % (statistics.median(dl_t) / statistics.median(aria_t), min(dl_t) / min(aria_t)))
        return base, port, pub, total, mib
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()


def main():
    nproc = len(os.sched_getaffinity(0))
    concurrency = max(2, min(16, nproc))
    work = tempfile.mkdtemp(prefix="velmar-install-bench-")
    try:
        print("%d CPUs; %d runs each" % (nproc, RUNS))
        first = None
        for label, small, small_max, large in LAYOUTS:
            result = bench_layout(work, label, small, small_max, large, concurrency)
            first = first or result

        # Bandwidth cap on the first layout: a rate that should take about 10 s for the whole release.
        base, port, pub, total, mib = first
        nginx = start_nginx(base, os.path.join(base, "web"), port)
        try:
            cap = max(1, int(round(mib / 10)))
            t0, marks, _ = run_install(base, "capped", port, pub, bandwidth=cap)
            took = marks["first_verifying"] - marks["first_downloading"]
            expected = total / (cap * 1048576)
            err = abs(took - expected) / expected * 100
            print("\nbandwidth cap %d MiB/s: download step %.2f s, expected %.2f s, off by %.1f%% (goal <= 5%%)"
                  % (cap, took, expected, err))
        finally:
            nginx.send_signal(signal.SIGTERM)
            nginx.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
