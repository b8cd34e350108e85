#!/usr/bin/env bash
# scripts/world/world: stop removes only a folder that start made, start takes only a new or empty folder,
# the update endpoint's certificate chains to the world's CA and only to it, the shop's checkout pages are
# served there, min-version changes what the website serves, and offer-update what the update endpoint offers.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
world="$root/scripts/world/world"
build="${VELMAR_BINARY_DIR:-$root/build}"
tmp="$(mktemp -d /tmp/velmar-world-test.XXXXXX)"
started=()
strays=()
cleanup() {
  for d in "${started[@]}"; do [ -d "$d" ] && "$world" stop "$d" >/dev/null 2>&1; done
  for p in "${strays[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# Every file below a folder with its content hash, to show that nothing changed.
listing() { (cd "$1" && find . -print0 | sort -z | xargs -0 -I{} sh -c 'if [ -f "{}" ]; then echo "{} $(sha256sum < "{}")"; else echo "{}"; fi'); }
# GET of the website's minimum version, as the launcher sees it.
served_min() { /usr/bin/python3 -c 'import json,sys,urllib.request; print(json.load(urllib.request.urlopen(sys.argv[1] + "/api/launcher/min-version", timeout=10))["minVersion"])' "$1"; }
# The update endpoint's status with the given trust ("world": the world's CA only; "system": the system's).
update_status() {
  /usr/bin/python3 - "$@" <<'EOF'
import ssl, sys, urllib.request, urllib.error
url, trust = sys.argv[1], sys.argv[2]
ctx = ssl.create_default_context(cafile=sys.argv[3]) if trust == "world" else ssl.create_default_context()
try:
    print(urllib.request.urlopen(url, context=ctx, timeout=10).status)
except urllib.error.URLError as e:
    print("refused" if isinstance(e.reason, ssl.SSLCertVerificationError) else "error: %s" % e.reason)
EOF
}
# The update endpoint's offer through the world's CA: "204", or the document's version, its platform keys and
# whether the package it names has FILE's bytes and a signature that minisign verifies with the world's key.
offered() {
  /usr/bin/python3 - "$1" "$build/world/world-ca.crt" "$build/world/launcher-update.pub" "$2" "$tmp" <<'EOF'
import base64, json, os, ssl, subprocess, sys, urllib.request
url, ca, pub, expected, tmp = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
reply = urllib.request.urlopen(url, context=ctx, timeout=10)
if reply.status == 204:
    print(204)
    sys.exit()
doc = json.load(reply)
entry = doc["platforms"]["linux-x86_64"]
package = urllib.request.urlopen(entry["url"], context=ctx, timeout=30).read()
with open(expected, "rb") as f:
    same = package == f.read()
with open(os.path.join(tmp, "package"), "wb") as f:
    f.write(package)
with open(os.path.join(tmp, "package.minisig"), "wb") as f:
    f.write(base64.b64decode(entry["signature"], validate=True))
verified = subprocess.run(["minisign", "-V", "-q", "-p", pub, "-m", os.path.join(tmp, "package")],
                          capture_output=True).returncode == 0
print(doc["version"], ",".join(sorted(doc["platforms"])), "same" if same else "other bytes",
      "verified" if verified else "not verified", "notes" if doc.get("notes") else "no notes")
EOF
}
env_value() { sed -n "s/^$2=//p" "$1/world.env"; }
# Ended but not yet reaped counts as gone.
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]; }

# A world to copy markers and world.env from.
real="$tmp/real"
"$world" start "$real" >/dev/null 2>"$tmp/start.err" || { cat "$tmp/start.err"; echo "0 passed, 1 failed"; exit 1; }
started+=("$real")
[ -f "$real/.velmar-world" ] && [ -f "$real/world.env" ] && ok || fail "start left no marker or world.env"

# Folders that stop must leave alone, each with what makes it look like a world.
make_case() {
  local d="$tmp/$1"
  mkdir -p "$d/run"
  echo "keep me" > "$d/keep.txt"
  echo 4242 > "$d/run/website.pid"
  case "$1" in
    foreign-run) ;;
    marker-without-env) printf 'velmar demo world\n%s\n' "$d" > "$d/.velmar-world" ;;
    env-without-marker) echo "VELMAR_WORLD_DIR=$d" > "$d/world.env" ;;
    copied-world) cp "$real/.velmar-world" "$real/world.env" "$d/" ;;
    foreign-marker) printf 'something else\n%s\n' "$d" > "$d/.velmar-world"; echo "VELMAR_WORLD_DIR=$d" > "$d/world.env" ;;
    linked-marker) ln -s "$real/.velmar-world" "$d/.velmar-world"; cp "$real/world.env" "$d/" ;;
    env-elsewhere) printf 'velmar demo world\n%s\n' "$d" > "$d/.velmar-world"; echo "VELMAR_WORLD_DIR=$real" > "$d/world.env" ;;
  esac
  echo "$d"
}
for name in foreign-run marker-without-env env-without-marker copied-world foreign-marker linked-marker env-elsewhere; do
  d="$(make_case "$name")"
  before="$(listing "$d")"
  if "$world" stop "$d" >/dev/null 2>"$tmp/err"; then fail "$name: stop succeeded"; else ok; fi
  grep -q "nothing done" "$tmp/err" && ok || fail "$name: no clear error: $(cat "$tmp/err")"
  [ "$(listing "$d" 2>/dev/null)" = "$before" ] && ok || fail "$name: the folder changed"
  if "$world" min-version "$d" 9.0.0 >/dev/null 2>&1; then fail "$name: min-version took it"; else ok; fi
  if "$world" offer-update "$d" none >/dev/null 2>&1; then fail "$name: offer-update took it"; else ok; fi
  [ "$(listing "$d" 2>/dev/null)" = "$before" ] && ok || fail "$name: the folder changed after min-version or offer-update"
done
touch "$tmp/plain-file"
"$world" stop "$tmp/plain-file" 2>/dev/null && fail "stop took a plain file" || ok
[ -f "$tmp/plain-file" ] && ok || fail "stop removed a plain file"

# start only takes a new or empty folder; a refused start changes nothing.
busy="$tmp/busy"
mkdir -p "$busy/run" && echo "keep me" > "$busy/keep.txt"
before="$(listing "$busy")"
"$world" start "$busy" >/dev/null 2>&1 && { started+=("$busy"); fail "start took a folder with files"; } || ok
[ "$(listing "$busy")" = "$before" ] && ok || fail "a refused start changed the folder"

# The update endpoint: no update (204) through the world's CA; refused with the system's authorities alone.
update_url="$(env_value "$real" VELMAR_UPDATER_URL)"
[ "$(update_status "$update_url" world "$build/world/world-ca.crt")" = 204 ] && ok || fail "the update endpoint did not answer 204 through the world's CA: $(update_status "$update_url" world "$build/world/world-ca.crt")"
[ "$(update_status "$update_url" system)" = refused ] && ok || fail "the system's authorities accept the world's certificate: $(update_status "$update_url" system)"

# The shop: the website hands a signed-in player a checkout address on the world's own https authority,
# whose page loads through the world's CA.
checkout() {
  /usr/bin/python3 - "$1" "$build/world/world-ca.crt" <<'EOF'
import json, ssl, sys, urllib.error, urllib.parse, urllib.request
web, ca = sys.argv[1], sys.argv[2]
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
try:
    urllib.request.build_opener(Stay).open(web + "/launcher-auth/continue?state=s1&port=1", timeout=10)
    raise SystemExit("no redirect")
except urllib.error.HTTPError as e:
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(e.headers["Location"]).query)["code"][0]
post = lambda path, body, headers={}: urllib.request.urlopen(urllib.request.Request(web + path, json.dumps(body).encode(),
    {"Content-Type": "application/json", **headers}), timeout=10)
token = json.load(post("/api/launcher/exchange", {"code": code, "state": "s1"}))["accessToken"]
url = json.load(post("/api/launcher/shop/checkout", {"productKey": "gems 500/x", "userId": 4242},
                     {"Authorization": "Bearer " + token}))["checkoutUrl"]
page = urllib.request.urlopen(url, context=ssl.create_default_context(cafile=ca), timeout=10)
print(url, page.status, "Boutique" in page.read().decode())
EOF
}
update_origin="$(printf '%s' "$update_url" | sed -E 's|^(https://[^/]+)/.*|\1|')"
shop="$(checkout "$(env_value "$real" VELMAR_WEBSITE_BASE)" 2>&1)"
[ "$shop" = "$update_origin/shop/checkout/gems%20500%2Fx 200 True" ] && ok || fail "the checkout page is not served over https from the world's authority: $shop"
[ "$(update_status "$update_origin/shop/checkout/x" system)" = refused ] && ok || fail "the system's authorities accept the checkout page's certificate"

# min-version: what the website serves, set and cleared; a bad version changes nothing.
web="$(env_value "$real" VELMAR_WEBSITE_BASE)"
[ "$(served_min "$web")" = None ] && ok || fail "a fresh world demands a minimum: $(served_min "$web")"
"$world" min-version "$real" 9.0.0 && [ "$(served_min "$web")" = 9.0.0 ] && ok || fail "min-version 9.0.0 is not served"
"$world" min-version "$real" '1.0"}' 2>/dev/null && fail "min-version took a quote" || ok
[ "$(served_min "$web")" = 9.0.0 ] && ok || fail "a refused min-version changed what is served"
"$world" min-version "$real" none && [ "$(served_min "$web")" = None ] && ok || fail "min-version none still serves a minimum"

# offer-update: the document names the world's signed copy of the file; none goes back to 204; bad input
# changes nothing.
package="$tmp/offered-launcher"
head -c 300000 /dev/urandom > "$package"
[ "$(offered "$update_url" "$package")" = 204 ] && ok || fail "a fresh world offers an update: $(offered "$update_url" "$package")"
"$world" offer-update "$real" 1.3.0 "$package" && ok || fail "offer-update refused a version and a file"
want="1.3.0 linux-x86_64 same verified notes"
[ "$(offered "$update_url" "$package")" = "$want" ] && ok || fail "the offer is not $want: $(offered "$update_url" "$package")"
# The world serves its own copy: the file given may change or go.
head -c 1000 /dev/urandom > "$tmp/changed" && cp "$package" "$tmp/original" && mv "$tmp/changed" "$package"
[ "$(offered "$update_url" "$tmp/original")" = "$want" ] && ok || fail "the offer changed with the file given: $(offered "$update_url" "$tmp/original")"
for bad in "1.3" "v1.3.0" '1.3.0"}' "1.3.0 1.4.0" ""; do
  "$world" offer-update "$real" "$bad" "$package" 2>/dev/null && fail "offer-update took version '$bad'" || ok
done
"$world" offer-update "$real" 1.4.0 "$tmp/absent" 2>/dev/null && fail "offer-update took a missing file" || ok
"$world" offer-update "$real" 1.4.0 "$tmp" 2>/dev/null && fail "offer-update took a folder" || ok
"$world" offer-update "$real" 1.4.0 2>/dev/null && fail "offer-update took a version without a file" || ok
[ "$(offered "$update_url" "$tmp/original")" = "$want" ] && ok || fail "a refused offer-update changed the offer: $(offered "$update_url" "$tmp/original")"
"$world" offer-update "$real" none && [ "$(offered "$update_url" "$package")" = 204 ] && ok || fail "offer-update none still offers an update"

# stop: the processes end, the folder goes; a pid file naming another program leaves that program alone.
website_pid="$(cat "$real/run/website.pid")" nginx_pid="$(cat "$real/run/nginx.pid")"
sleep 300 &
bystander=$!
strays+=("$bystander" "$website_pid")
echo "$bystander" > "$real/run/website.pid"
"$world" stop "$real" && ok || fail "stop refused the world it started"
[ ! -e "$real" ] && ok || fail "stop left the world's folder"
alive "$bystander" && ok || fail "stop ended a process that is not the world's"
alive "$nginx_pid" && fail "nginx still runs after stop" || ok

# An empty folder given to start: stop removes what start made.
empty="$tmp/empty"
mkdir "$empty"
"$world" start "$empty" >/dev/null && started+=("$empty") && ok || fail "start refused an empty folder"
website_pid="$(cat "$empty/run/website.pid")"
"$world" stop "$empty" && [ ! -e "$empty" ] && ok || fail "stop did not remove the world started in an empty folder"
alive "$website_pid" && fail "the website still runs after stop" || ok

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
