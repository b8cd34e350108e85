#!/usr/bin/python3
"""Makes the minisign key pair that signs the demo world's launcher updates, unless DIR already holds one.

usage: update_key.py DIR
Writes DIR/launcher-update.key (the secret key, without a password, mode 600) and DIR/launcher-update.pub
(the public-key file). `world offer-update` signs its package with the first; the world's launcher build
trusts the second in place of the publisher's key.
"""
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
key_path = os.path.join(out, "launcher-update.key")
pub_path = os.path.join(out, "launcher-update.pub")
if os.path.exists(key_path) and os.path.exists(pub_path):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
with tempfile.TemporaryDirectory(dir=out) as tmp:
    key_tmp, pub_tmp = os.path.join(tmp, "update.key"), os.path.join(tmp, "update.pub")
    # -W: no password, so that the world signs without a prompt.
    subprocess.run(["minisign", "-G", "-W", "-p", pub_tmp, "-s", key_tmp], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)
    os.chmod(key_tmp, 0o600)
    # The public key goes last: a folder with both files always holds a matching pair.
    os.replace(key_tmp, key_path)
    os.replace(pub_tmp, pub_path)
