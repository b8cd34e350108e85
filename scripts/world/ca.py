#!/usr/bin/python3
"""Makes the demo world's certificate authority, unless DIR already holds one.

usage: ca.py DIR
Writes DIR/world-ca.key (private, mode 600) and DIR/world-ca.crt. `world start` signs its update endpoint's
certificate with it; the world's launcher build trusts it besides the system's authorities.
"""
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
key_path = os.path.join(out, "world-ca.key")
crt_path = os.path.join(out, "world-ca.crt")
if os.path.exists(key_path) and os.path.exists(crt_path):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
with tempfile.TemporaryDirectory(dir=out) as tmp:
    key_tmp, crt_tmp = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "3650", "-subj", "/CN=Velmar demo world CA",
                    "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout", key_tmp, "-out", crt_tmp], check=True, capture_output=True)
    os.chmod(key_tmp, 0o600)
    # The certificate goes last: a folder with both files always holds a matching pair.
    os.replace(key_tmp, key_path)
    os.replace(crt_tmp, crt_path)
