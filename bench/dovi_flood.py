#!/usr/bin/python3
"""The game client's first call on the game-client port, with no stranger connections open and with many.

velmar_harness serves the port (its dovi_start control line). Each turn, another local process (the
stranger, no game client) opens N connections to the port and keeps them open; right after, a real
Thrift client (Apache Thrift's Python library, the binary protocol over a plain socket), named a game
client of the harness (dovi_allow_pid) before it connects, connects and calls doviVersion_get. The time
from its connect to the answer is the figure. Then the stranger closes its connections, and the next turn
starts once the harness holds none of them any more. Turns of 0 and N strangers alternate within one run;
min, median and max are printed for each, and at the end the refusal lines the harness logged for all the
strangers (a line may stand for several refusals: its "refused" field).

Usage: bench/dovi_flood.py [build-dir] [turns] [strangers]   (defaults: build, 5, 400)
A build dir of another checkout (for instance one of main) measures that checkout's harness.
"""
import glob, json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TURNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
STRANGERS = int(sys.argv[3]) if len(sys.argv) > 3 else 400
PY = "/usr/bin/python3"  # Debian's, which sees python3-thrift

STRANGER = r"""
import select, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    socks.append(s)
for s in socks:  # every connect has completed
    select.select([], [s], [], 30)
print("open", flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
"""

GAME = r"""
import sys, time
from thrift.Thrift import TMessageType, TType
from thrift.protocol.TBinaryProtocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport
port = int(sys.argv[1])
sys.stdin.readline()
start = time.perf_counter()
sock = TSocket.TSocket("127.0.0.1", port)
sock.setTimeout(120000)
trans = TTransport.TBufferedTransport(sock)
prot = TBinaryProtocol(trans, strictRead=True, strictWrite=True)
trans.open()
prot.writeMessageBegin("doviVersion_get", TMessageType.CALL, 1)
prot.writeStructBegin("args")
prot.writeFieldBegin("f1", TType.STRING, 1)
prot.writeString("")
prot.writeFieldEnd()
prot.writeFieldStop()
prot.writeStructEnd()
prot.writeMessageEnd()
trans.flush()
name, _, _ = prot.readMessageBegin()
prot.readStructBegin()
_, ftype, fid = prot.readFieldBegin()
answer = prot.readString() if ftype == TType.STRING else None
elapsed = time.perf_counter() - start
trans.close()
print("%.6f %s" % (elapsed, answer), flush=True)
"""


class Harness:
    def __init__(self, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), LOCALAPPDATA=os.path.join(home, "local"),
                   APPDATA=os.path.join(home, "roaming"))
        self.home = home
        self.proc = subprocess.Popen([os.path.join(BUILD, "bin", "velmar_harness")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)

    def ctl(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            if not out:
                raise RuntimeError("the harness ended")
            j = json.loads(out)
            if isinstance(j, dict) and j.get("ctl") == line["ctl"]:
                return j

    def sockets(self):
        n = 0
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                n += os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)).startswith("socket:")
            except OSError:
                pass
        return n

    def refusals(self):
        """(lines, refusals) of the refusal lines logged so far."""
        lines = refused = 0
        for path in glob.glob(os.path.join(self.home, "local", "Velmar", "logs", "launcher.log.*")):
            with open(path) as f:
                for raw in f:
                    j = json.loads(raw)
                    if j["fields"].get("message", "").startswith("client refused"):
                        lines += 1
                        refused += int(j["fields"].get("refused", 1))
        return lines, refused

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


def turn(h, port, strangers):
    base = h.sockets()
    stranger = None
    if strangers:
        stranger = subprocess.Popen([PY, "-c", STRANGER, str(port), str(strangers)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        if stranger.stdout.readline().strip() != "open":
            raise RuntimeError("the stranger could not open its connections")
    game = subprocess.Popen([PY, "-c", GAME, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    h.ctl({"ctl": "dovi_allow_pid", "pid": game.pid})
    game.stdin.write("go\n")
    game.stdin.flush()
    out = game.stdout.readline().split()
    game.wait()
    if len(out) != 2 or out[1] != "1.2.0":
        raise RuntimeError("the game client got %r" % out)
    if stranger:
        stranger.stdin.write("close\n")
        stranger.stdin.flush()
        stranger.wait()
    # The next turn starts once the harness has let go of every stranger.
    end = time.monotonic() + 300
    while h.sockets() > base and time.monotonic() < end:
        time.sleep(0.05)
    return float(out[0])


def fmt(xs):
    return "min %8.3f s  median %8.3f s  max %8.3f s" % (min(xs), statistics.median(xs), max(xs))


def main():
    home = tempfile.mkdtemp(prefix="dovi-flood-")
    h = Harness(home)
    try:
        port = h.ctl({"ctl": "dovi_start"})["port"]
        turn(h, port, 0)  # warm-up
        times = {0: [], STRANGERS: []}
        for _ in range(TURNS):
            for n in (0, STRANGERS):
                times[n].append(turn(h, port, n))
        # A bounded log may hold back the last count for its interval: wait for it (at most 15 s).
        end = time.monotonic() + 15
        while h.refusals()[1] < TURNS * STRANGERS and time.monotonic() < end:
            time.sleep(0.2)
        lines, refused = h.refusals()
        procs = sum(1 for d in os.listdir("/proc") if d.isdigit())
        print("dovi_flood: %s, %d turns, %d processes on the machine" % (BUILD, TURNS, procs))
        print("  first call, no strangers:      %s" % fmt(times[0]))
        print("  first call, %4d strangers:    %s" % (STRANGERS, fmt(times[STRANGERS])))
        print("  refusal lines: %d for %d refusals (%d strangers in all)" % (lines, refused, TURNS * STRANGERS))
    finally:
        h.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
