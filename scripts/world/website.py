#!/usr/bin/python3
"""The demo world's website on loopback: the launcher API with fixture data and a sign-in page that sends
the browser back to the launcher's loopback callback.

usage: website.py PORT_FILE DATA_DIR [SHOP_BASE]
Listens on 127.0.0.1 at a free port and writes that port to PORT_FILE once it accepts connections.
Checkout addresses are pages under SHOP_BASE (the world serves them over https, as the launcher wants
them; default: this website itself).
Every request is appended to DATA_DIR/requests.jsonl, every secret it hands out to DATA_DIR/issued.jsonl
(the end-to-end test looks for them in the launcher's log). /api/launcher/min-version serves
DATA_DIR/min-version.json when there is one (`world min-version`), else no minimum.
"""
import html
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = {"id": 4242, "login": "aria", "nickname": "Aria", "role": 1, "betaAccess": False}
ACCESS_LIFETIME = 3600


def ago(seconds):
    return (datetime.now(timezone.utc) - timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def fixtures():
    """Replies of the website's public reads, dated from now."""
    staff = {"name": "Équipe Nerith", "avatarUrl": None}
    return {
        "/api/server-status": {"online": True, "players": 1287},
        "/api/launcher/status": {"banner": {"kind": "info", "message": "Bienvenue dans le monde de démonstration"}},
        "/api/launcher/notices": {"notices": [
            {"id": 1, "system": "map", "target": "subarea:12", "title": "Marais d’Ombreval fermé",
             "description": "Travaux dans les marais.", "disabledAt": ago(1800), "expiresAt": None},
            {"id": 2, "system": "shop", "target": "shop", "title": "Boutique",
             "description": "Paiements suspendus quelques minutes.", "disabledAt": None, "expiresAt": None},
        ]},
        "/api/news?limit=3": {"news": [
            {"id": 31, "title": "Saison 3 : le Réveil des dragons", "createdAt": ago(7200), "imageUrl": None,
             "content": "<p>La <b>saison 3</b> arrive avec de nouveaux donjons.</p>", "author": {"nickname": "Ayla"}},
            {"id": 30, "title": "Tournoi du week-end", "createdAt": ago(86400 * 2), "imageUrl": None,
             "content": "Inscriptions ouvertes jusqu’à vendredi.", "author": {"nickname": "Brann"}},
        ]},
        "/api/launcher/discord": {"messages": [
            {"id": "m2", "channelId": "c2", "channelName": "général", "author": {"name": "Ayla", "avatarUrl": None},
             "timestamp": ago(120), "content": "Qui vient au **raid** ce soir ?", "url": "https://discord.com/channels/1/2/2",
             "embeds": [], "attachments": []},
            {"id": "m1", "channelId": "c1", "channelName": "annonces", "author": staff, "timestamp": ago(3600),
             "content": "# Mise à jour 1.0.0\nDisponible dès maintenant.", "url": "https://discord.com/channels/1/1/1",
             "embeds": [], "attachments": []},
        ]},
        "/api/launcher/streams": {"streams": [
            {"slug": "aylalive", "username": "Ayla", "title": "Raid du soir en direct", "viewerCount": 214, "avatarUrl": None},
        ]},
    }


class World:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.lock = threading.Lock()
        self.codes = {}      # code -> state of the sign-in it ends
        self.access = {}     # access token -> expiry
        self.refresh = set()

    def append(self, name, record):
        with self.lock, open(os.path.join(self.data_dir, name), "a") as f:
            f.write(json.dumps(record) + "\n")

    def issue(self, kind):
        value = "%s-%s" % (kind, secrets.token_urlsafe(24))
        self.append("issued.jsonl", {"kind": kind, "value": value})
        return value

    def bundle(self):
        access, refresh = self.issue("access"), self.issue("refresh")
        with self.lock:
            self.access[access] = time.time() + ACCESS_LIFETIME
            self.refresh.add(refresh)
        expires = datetime.fromtimestamp(time.time() + ACCESS_LIFETIME, timezone.utc)
        return {"accessToken": access, "refreshToken": refresh,
                "accessExpiresAt": expires.strftime("%Y-%m-%dT%H:%M:%SZ"), "user": USER}

    def min_version(self):
        try:
            with open(os.path.join(self.data_dir, "min-version.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {"minVersion": None}

    def signed_in(self, header):
        token = header[7:] if header and header.startswith("Bearer ") else None
        with self.lock:
            return token is not None and self.access.get(token, 0) > time.time()


def sign_in_page(state, port):
    query = urllib.parse.urlencode({"state": state, "port": port})
    return """<!doctype html><html lang="fr"><meta charset="utf-8"><title>Connexion — Nerith</title>
<body style="font-family:sans-serif;background:#0b0d14;color:#f3efe2;display:grid;place-items:center;min-height:90vh">
<main style="text-align:center"><h1>Connexion à Nerith</h1>
<p>Monde de démonstration : le compte <b>%s</b> est prêt.</p>
<p><a id="continue" href="/launcher-auth/continue?%s"
 style="display:inline-block;padding:.8rem 1.6rem;background:#fbd200;color:#111;border-radius:8px;text-decoration:none">
Se connecter et revenir au launcher</a></p></main></body></html>""" % (html.escape(USER["nickname"]), html.escape(query))


def make_handler(world, shop_base=None):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # requests go to requests.jsonl
            pass

        def reply(self, status, body=None, content_type="application/json", headers=()):
            data = b"" if body is None else (body if isinstance(body, bytes) else
                                             (json.dumps(body) if content_type == "application/json" else body).encode())
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            if status != 204:
                self.send_header("Content-Type", content_type + ("; charset=utf-8" if content_type.startswith("text/") else ""))
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if status != 204:
                self.wfile.write(data)

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                return json.loads(raw) if raw else None
            except ValueError:
                return None

        def handle_any(self, method):
            url = urllib.parse.urlsplit(self.path)
            auth = self.headers.get("Authorization")
            world.append("requests.jsonl", {"method": method, "path": self.path, "bearer": bool(auth), "at": time.time()})
            body = self.body() if method == "POST" else None
            query = dict(urllib.parse.parse_qsl(url.query))
            path = url.path

            if method == "GET" and path == "/launcher-auth":
                if not query.get("state") or not query.get("port", "").isdigit():
                    return self.reply(400, "Lien de connexion incomplet.", "text/plain")
                return self.reply(200, sign_in_page(query["state"], query["port"]), "text/html")
            if method == "GET" and path == "/launcher-auth/continue":
                port = int(query["port"]) if query.get("port", "").isdigit() else 0
                if not query.get("state") or not 0 < port < 65536:
                    return self.reply(400, "Lien de connexion incomplet.", "text/plain")
                code = world.issue("code")
                with world.lock:
                    world.codes[code] = query["state"]
                # Only ever back to the launcher on this machine.
                target = "http://127.0.0.1:%d/callback?%s" % (port, urllib.parse.urlencode({"code": code, "state": query["state"]}))
                return self.reply(302, "", "text/plain", [("Location", target)])

            if method == "POST" and path == "/api/launcher/exchange":
                code, state = (body or {}).get("code"), (body or {}).get("state")
                with world.lock:
                    ok = code in world.codes and world.codes.pop(code) == state
                return self.reply(200, world.bundle()) if ok else self.reply(400, {"error": "invalid code"})
            if method == "POST" and path == "/api/launcher/refresh":
                token = (body or {}).get("refresh_token")
                with world.lock:
                    ok = token in world.refresh
                    world.refresh.discard(token)
                return self.reply(200, world.bundle()) if ok else self.reply(401, {"error": "invalid refresh token"})
            if method == "POST" and path == "/api/launcher/revoke":
                with world.lock:
                    world.refresh.discard((body or {}).get("refresh_token"))
                return self.reply(200, {"revoked": True})

            bearer_paths = {"/api/launcher/me", "/api/launcher/game-token", "/api/launcher/shop/checkout",
                            "/api/launcher/beta-token", "/api/launcher/vote-status"}
            if path in bearer_paths and not world.signed_in(auth):
                return self.reply(401, {"error": "not signed in"})
            if method == "GET" and path == "/api/launcher/me":
                return self.reply(200, USER)
            if method == "POST" and path == "/api/launcher/game-token":
                return self.reply(200, {"token": world.issue("game"), "expiresInSeconds": 600})
            if method == "POST" and path == "/api/launcher/shop/checkout":
                base = shop_base or "http://%s:%d" % self.server.server_address[:2]
                product = urllib.parse.quote(str((body or {}).get("productKey", "")), safe="")
                return self.reply(200, {"checkoutUrl": "%s/shop/checkout/%s" % (base, product)})
            if method == "GET" and path == "/api/launcher/beta-token":
                return self.reply(404, {"error": "the beta store is not gated here"})
            if method == "GET" and path == "/api/launcher/vote-status":
                return self.reply(200, {"canVote": False})
            if method == "GET" and path == "/api/launcher/min-version":
                return self.reply(200, world.min_version())
            if method == "GET" and path == "/health":
                return self.reply(200, {"ok": True})
            if method == "GET" and path.startswith("/shop/checkout/"):
                return self.reply(200, "<!doctype html><title>Boutique</title><h1>Boutique de démonstration</h1>", "text/html")

            route = fixtures().get(self.path) if method == "GET" else None
            if route is not None:
                return self.reply(200, route)
            return self.reply(404, {"error": "not found"})

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_HEAD(self):
            self.handle_any("HEAD")

    return Handler


def main():
    port_file, data_dir = sys.argv[1], sys.argv[2]
    shop_base = sys.argv[3].rstrip("/") if len(sys.argv) > 3 else None
    os.makedirs(data_dir, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(World(data_dir), shop_base))
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
