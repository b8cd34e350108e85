#!/usr/bin/env bash
# Packs a small generated build with build/bin/kitpress and shows what it printed and wrote.
# Usage: packer/demo_pack.sh [kitpress binary]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kitpress="${1:-$root/build/bin/kitpress}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/shared/ui/themes" "$work/shared/content" "$work/windows/Adobe AIR" "$work/macos/Contents/MacOS"
printf 'body { color: #c0ffee; }\n' > "$work/shared/ui/themes/main.css"
head -c 200000 /dev/urandom > "$work/shared/content/strings.dat"
head -c 6000000 /dev/urandom > "$work/shared/content/world.pak"
head -c 400000 /dev/urandom > "$work/shared/VavurInvoker.swf"
head -c 90000 /dev/urandom > "$work/windows/Vavur.exe"
head -c 300000 /dev/urandom > "$work/windows/Adobe AIR/runtime.dll"
printf 'mach-o\n' > "$work/macos/Contents/MacOS/Vavur"
printf '<plist/>\n' > "$work/macos/Contents/Info.plist"
# A throwaway signing key: 32 random bytes as hex.
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$work/sign.key"

run() {
  "$kitpress" --shared "$work/shared" --windows-overlay "$work/windows" --macos-overlay "$work/macos" \
    --output "$work/out" --version 1.0.0 --chunk-store-base https://cdn.example/live/ \
    --sign-key "$work/sign.key" --hash-cache "$work/hash-cache.json"
}

echo "== first pack"
run
echo "== second pack (hash cache warm, every object already stored)"
run
echo "== output"
(cd "$work/out" && find . -type f | sort)
