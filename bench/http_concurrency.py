#!/usr/bin/python3
"""Website calls side by side: what a stalled website costs an unrelated call, and what many calls cost.

A loopback website (asyncio, in this script) serves three kinds of path: /api/stall/* accepts the
request and never answers, /api/fast answers at once, /api/hold/* answers once `hold` requests are
waiting (or 2 s after the first of a batch arrived). velmar_harness (the launcher core) is pointed at it through VELMAR_WEBSITE_BASE and driven
over its JSON lines.

One run prints:
  - the time from sending an `api_get` of /api/fast to its reply, with 0, 8 and 64 `api_get` calls
    stalled at the website (each count in a harness of its own; min and median of the fast calls);
  - the launcher process's thread count at rest and while 200 `api_get` calls are in flight at once.

Usage: bench/http_concurrency.py [build-dir] [fast-calls]   (defaults: build, 20)
A fast call that gets no reply within 120 s is reported as such (a launcher that runs website calls on
a fixed pool of threads queues it behind the stalled ones).
"""
import asyncio, json, os, statistics, subprocess, sys, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
HARNESS = os.path.join(BUILD, "bin", "velmar_harness")
FAST_CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
REPLY_LIMIT = 120.0


class Website:
    """The loopback website on a thread of its own."""

    def __init__(self):
        self.stalled = 0
        self.held = []
        self.peak_held = 0
        self.hold = 0
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024))
        self.port = server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            line = await reader.readline()
            while True:
                h = await reader.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
            path = line.split()[1].decode() if len(line.split()) > 1 else "/"
            if path.startswith("/api/stall/"):
                with self.lock:
                    self.stalled += 1
                await asyncio.sleep(3600)
                return
            if path.startswith("/api/hold/"):
                gate = asyncio.Event()
                with self.lock:
                    self.held.append(gate)
                    if len(self.held) == 1:
                        # A launcher that never has them all in flight is answered batch by batch.
                        self.loop.call_later(2.0, self._release)
                    if len(self.held) >= self.hold:
                        self._release_locked()
                await gate.wait()
            body = json.dumps({"path": path}).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    def _release_locked(self):
        for g in self.held:
            g.set()
        self.peak_held = max(self.peak_held, len(self.held))
        self.held = []

    def _release(self):
        with self.lock:
            self._release_locked()

    def count_stalled(self):
        with self.lock:
            return self.stalled

    def count_held(self):
        with self.lock:
            return max(self.peak_held, len(self.held))

    def reset(self, hold=0):
        with self.lock:
            self.stalled = 0
            self.held = []
            self.peak_held = 0
            self.hold = hold


class Harness:
    def __init__(self, site):
        env = dict(os.environ, VELMAR_WEBSITE_BASE="http://127.0.0.1:%d" % site.port)
        env.pop("VELMAR_LAUNCHER_LOG", None)
        self.home = subprocess.run(["mktemp", "-d"], capture_output=True, text=True, check=True).stdout.strip()
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/config", XDG_DATA_HOME=self.home + "/data",
                   APPDATA=self.home + "/roaming", LOCALAPPDATA=self.home + "/local")
        self.p = subprocess.Popen([HARNESS], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, bufsize=0)
        self.replies = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if "id" in line:
                with self.cv:
                    self.replies[line["id"]] = (time.monotonic(), line)
                    self.cv.notify_all()

    def send(self, id_, path):
        self.p.stdin.write((json.dumps({"id": id_, "cmd": "api_get", "args": {"path": path}}) + "\n").encode())

    def wait_reply(self, id_, limit):
        end = time.monotonic() + limit
        with self.cv:
            while id_ not in self.replies:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)
            return self.replies[id_]

    def threads(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])

    def close(self):
        self.p.kill()
        self.p.wait()
        subprocess.run(["rm", "-rf", self.home])


def wait_until(pred, limit=30.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def fast_call_times(site, stalled):
    site.reset()
    h = Harness(site)
    try:
        # A first call opens the process's client and its name cache; it is not counted.
        h.send(1, "/api/fast")
        if not h.wait_reply(1, REPLY_LIMIT):
            return None, "no reply to the first call"
        for i in range(stalled):
            h.send(1000 + i, "/api/stall/%d" % i)
        if not wait_until(lambda: site.count_stalled() >= min(stalled, 8) if stalled else True):
            return None, "the stalled calls never reached the website"
        # A launcher that queues calls lets only some reach the website: wait a little for the rest.
        wait_until(lambda: site.count_stalled() >= stalled, 5.0)
        times = []
        stalled_ids = [1000 + i for i in range(stalled)]
        for n in range(FAST_CALLS):
            id_ = 10 + n
            t0 = time.monotonic()
            h.send(id_, "/api/fast")
            got = h.wait_reply(id_, REPLY_LIMIT)
            if not got:
                return times, "no reply within %.0f s (%d of %d stalled calls reached the website)" % (
                    REPLY_LIMIT, site.count_stalled(), stalled)
            times.append(got[0] - t0)
            with h.cv:
                ended = [i for i in stalled_ids if i in h.replies]
            if ended:
                # Only the times taken while every stalled call still waited count.
                return times, "%d stalled calls ended (their 30 s limit) before fast call %d was answered" % (
                    len(ended), n + 1)
        return times, "all %d stalled calls still waiting at the end" % stalled
    finally:
        h.close()


def thread_counts(site, calls=200):
    site.reset(hold=calls)
    h = Harness(site)
    try:
        h.send(1, "/api/fast")
        h.wait_reply(1, REPLY_LIMIT)
        at_rest = h.threads()
        for i in range(calls):
            h.send(100 + i, "/api/hold/%d" % i)
        peak = at_rest
        # Sample while the calls are in flight, until every one is answered.
        end = time.monotonic() + 10 * REPLY_LIMIT
        while time.monotonic() < end:
            peak = max(peak, h.threads())
            with h.cv:
                if all(100 + i in h.replies for i in range(calls)):
                    break
            time.sleep(0.002)
        held = site.count_held()
        answered = sum(1 for i in range(calls) if h.wait_reply(100 + i, 0.001))
        return at_rest, peak, held, answered
    finally:
        h.close()


def main():
    site = Website()
    print("velmar_harness: %s" % HARNESS)
    for stalled in (0, 8, 64):
        times, note = fast_call_times(site, stalled)
        if times:
            print("  fast call with %2d stalled: min %9.2f ms  median %9.2f ms  max %9.2f ms  (%d calls; %s)"
                  % (stalled, min(times) * 1e3, statistics.median(times) * 1e3, max(times) * 1e3, len(times), note))
        else:
            print("  fast call with %2d stalled: %s" % (stalled, note))
    at_rest, peak, held, answered = thread_counts(site)
    print("  threads: %d at rest, at most %d while 200 calls were in flight (%d reached the website at once, "
          "%d answered)" % (at_rest, peak, held, answered))


if __name__ == "__main__":
    main()
