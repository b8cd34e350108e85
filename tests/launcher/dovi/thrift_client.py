#!/usr/bin/python3
"""A game client stand-in built on Apache Thrift's own Python library (strict binary protocol over
a plain TCP socket). Calls every launcher method once and prints the answers as one JSON object.

usage: thrift_client.py PORT INSTANCE_ID [--after-line]
With --after-line it connects only once a line has arrived on its standard input.
"""
import json
import sys

from thrift.Thrift import TApplicationException, TMessageType, TType
from thrift.protocol.TBinaryProtocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport


def call(prot, name, seqid, fields, oneway=False):
    """fields: list of (id, ttype, value)."""
    prot.writeMessageBegin(name, TMessageType.ONEWAY if oneway else TMessageType.CALL, seqid)
    prot.writeStructBegin("args")
    for fid, ftype, value in fields:
        prot.writeFieldBegin("f%d" % fid, ftype, fid)
        if ftype == TType.STRING:
            prot.writeString(value)
        elif ftype == TType.I32:
            prot.writeI32(value)
        prot.writeFieldEnd()
    prot.writeFieldStop()
    prot.writeStructEnd()
    prot.writeMessageEnd()
    prot.trans.flush()
    return read_reply(prot, name, seqid)


def read_reply(prot, name, seqid):
    rname, rtype, rseqid = prot.readMessageBegin()
    if rname != name or rseqid != seqid:
        raise RuntimeError("reply for %r/%d to %r/%d" % (rname, rseqid, name, seqid))
    if rtype == TMessageType.EXCEPTION:
        exc = TApplicationException()
        exc.read(prot)
        prot.readMessageEnd()
        return {"exception": exc.message, "type": exc.type}
    out = {"void": True}
    prot.readStructBegin()
    while True:
        _, ftype, fid = prot.readFieldBegin()
        if ftype == TType.STOP:
            break
        if fid == 0 and ftype == TType.STRING:
            out = {"success": prot.readString()}
        elif fid == 0 and ftype == TType.BOOL:
            out = {"success": prot.readBool()}
        elif fid == 1 and ftype == TType.STRUCT:
            err = {}
            prot.readStructBegin()
            while True:
                _, etype, eid = prot.readFieldBegin()
                if etype == TType.STOP:
                    break
                if eid == 1 and etype == TType.I32:
                    err["code"] = prot.readI32()
                elif eid == 2 and etype == TType.STRING:
                    err["message"] = prot.readString()
                else:
                    prot.skip(etype)
                prot.readFieldEnd()
            prot.readStructEnd()
            out = {"error": err}
        else:
            prot.skip(ftype)
        prot.readFieldEnd()
    prot.readStructEnd()
    prot.readMessageEnd()
    return out


def main():
    port = int(sys.argv[1])
    instance = int(sys.argv[2])
    if "--after-line" in sys.argv[3:]:
        sys.stdin.readline()
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(10000)
    trans = TTransport.TBufferedTransport(sock)
    prot = TBinaryProtocol(trans, strictRead=True, strictWrite=True)
    trans.open()
    S, I = TType.STRING, TType.I32
    r = {}
    r["connect"] = call(prot, "connect", 1, [(1, S, "Vavur"), (2, S, "live"), (3, I, instance), (4, S, "x")])
    key = r["connect"].get("success", "")
    r["userInfo_get"] = call(prot, "userInfo_get", 2, [(1, S, key)])
    r["language"] = call(prot, "settings_get", 3, [(1, S, key), (2, S, "language")])
    r["autoConnectType"] = call(prot, "settings_get", 4, [(1, S, key), (2, S, "autoConnectType")])
    r["connectionPort"] = call(prot, "settings_get", 5, [(1, S, key), (2, S, "connectionPort")])
    r["settings_set"] = call(prot, "settings_set", 6, [(1, S, key), (2, S, "k"), (3, S, "v")])
    r["doviVersion_get"] = call(prot, "doviVersion_get", 7, [(1, S, "")])
    r["doviMustUpdate_get"] = call(prot, "doviMustUpdate_get", 8, [(1, S, "")])
    r["updater_isUpdateAvailable"] = call(prot, "updater_isUpdateAvailable", 9, [(1, S, "")])
    r["release_restartOnExit"] = call(prot, "release_restartOnExit", 10, [(1, S, "")])
    r["release_exitAndRepair"] = call(prot, "release_exitAndRepair", 11, [(1, S, key)])
    r["auth_getGameToken"] = call(prot, "auth_getGameToken", 12, [(1, S, key), (2, I, 0)])
    r["auth_getGameTokenWithWindowId"] = call(prot, "auth_getGameTokenWithWindowId", 13,
                                              [(1, S, key), (2, I, 1), (3, I, 2)])
    r["unknown_token"] = call(prot, "auth_getGameToken", 14, [(1, S, "nope"), (2, I, 0)])
    r["foo"] = call(prot, "foo", 15, [])
    r["oneway"] = call(prot, "doviVersion_get", 16, [], oneway=True)
    trans.close()
    print(json.dumps(r, sort_keys=True))


if __name__ == "__main__":
    main()
