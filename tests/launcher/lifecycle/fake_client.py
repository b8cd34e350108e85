#!/usr/bin/python3
"""Stand-in for the game client, installed as app/Vavur.exe by the test releases.

Records its arguments, working folder and the launcher's exported variables in FAKE_CLIENT_RECORD.<instanceId>.json; with FAKE_CLIENT_DOVI=1
it talks to the launcher's game-client server with Apache Thrift (connect with its --instanceId,
userInfo_get, auth_getGameToken; with FAKE_CLIENT_SHOP set to "<product>|<user id>", settings_get of
"[SHOP]|" and that, which opens the shop's checkout page) and records the answers; while neither the file FAKE_CLIENT_HOLD names
nor that name followed by ".<instanceId>" exists it keeps running (at most FAKE_CLIENT_SECONDS, default 60);
then it exits with FAKE_CLIENT_EXIT (default 0).
"""
import json
import os
import sys
import time

args = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
instance = args.get("instanceId", "x")
record = {"argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
          "env": {k: os.environ.get(k) for k in ("VELMAR_MULTI_INSTANCE", "VELMAR_GAME_INSTALL_DIR")}}

if os.environ.get("FAKE_CLIENT_DOVI") == "1":
    sys.path.insert(0, os.environ["FAKE_CLIENT_LIB"])
    from thrift.Thrift import TType
    from thrift.protocol.TBinaryProtocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    from thrift_client import call

    sock = TSocket.TSocket("127.0.0.1", int(args["port"]))
    sock.setTimeout(10000)
    trans = TTransport.TBufferedTransport(sock)
    prot = TBinaryProtocol(trans, strictRead=True, strictWrite=True)
    try:
        trans.open()
        S, I = TType.STRING, TType.I32
        connect = call(prot, "connect", 1, [(1, S, "Vavur"), (2, S, "live"), (3, I, int(instance)), (4, S, "x")])
        key = connect.get("success", "")
        record["connect"] = connect
        record["userInfo_get"] = call(prot, "userInfo_get", 2, [(1, S, key)])
        record["auth_getGameToken"] = call(prot, "auth_getGameToken", 3, [(1, S, key), (2, I, 0)])
        if os.environ.get("FAKE_CLIENT_SHOP"):
            record["shop"] = call(prot, "settings_get", 4, [(1, S, key), (2, S, "[SHOP]|" + os.environ["FAKE_CLIENT_SHOP"])])
        trans.close()
    except Exception as e:  # recorded for the test to show
        record["dovi_error"] = repr(e)

path = "%s.%s.json" % (os.environ["FAKE_CLIENT_RECORD"], instance)
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(path + ".tmp", path)

hold = os.environ.get("FAKE_CLIENT_HOLD")
deadline = time.time() + float(os.environ.get("FAKE_CLIENT_SECONDS", "60"))
while hold and not os.path.exists(hold) and not os.path.exists("%s.%s" % (hold, instance)) and time.time() < deadline:
    time.sleep(0.02)
sys.exit(int(os.environ.get("FAKE_CLIENT_EXIT", "0")))
