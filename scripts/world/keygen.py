#!/usr/bin/python3
"""Makes an Ed25519 key pair for the demo world's releases, unless DIR already holds one.

usage: keygen.py DIR
Writes DIR/manifest-signing.key (the 32-byte seed as hex, kitpress's --sign-key) and
DIR/manifest-public.key (the public key as hex, the launcher's VELMAR_MANIFEST_PUBLIC_KEY).
"""
import os
import subprocess
import sys

out = sys.argv[1]
seed_path = os.path.join(out, "manifest-signing.key")
pub_path = os.path.join(out, "manifest-public.key")
if os.path.exists(seed_path) and os.path.exists(pub_path):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
der = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-outform", "DER"],
                     check=True, capture_output=True).stdout
pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                     input=der, check=True, capture_output=True).stdout
# Both DER forms end with the raw 32 bytes: the seed of the private key, the point of the public one.
fd = os.open(seed_path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write(der[-32:].hex())
with open(pub_path + ".tmp", "w") as f:
    f.write(pub[-32:].hex())
os.rename(seed_path + ".tmp", seed_path)
os.rename(pub_path + ".tmp", pub_path)
