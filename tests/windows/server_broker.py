#!/usr/bin/env python3
"""Starts real Linux nimbra-server processes on loopback ports for the Windows tests under Wine.

The Windows build has no server of its own, so its end-to-end tests ask this broker, over HTTP on
127.0.0.1, for a fresh server with the options a test needs, for invitations and revocations
(the server's own admin commands on the server's data folder), and to stop the server again.

  POST /servers                 {"attachment_limit": N}   -> {"id": ..., "port": ...}
  POST /servers/ID/invite       {"uses": N}               -> {"code": ...}
  POST /servers/ID/revoke       {"device_id": ...}        -> {}
  POST /servers/ID/stop                                   -> {}

Usage: server_broker.py NIMBRA_SERVER PORT_FILE
The broker's own port is written to PORT_FILE once it listens; it stops every server it started
when it is terminated.
"""
import json
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVER = sys.argv[1]
PORT_FILE = sys.argv[2]
SERVING = re.compile(r"serving on http://127\.0\.0\.1:(\d+) ")

lock = threading.Lock()
servers = {}  # id -> (process, data folder)
next_id = [0]


def start_server(options):
    data = tempfile.mkdtemp(prefix="nimbra-broker-")
    args = [SERVER, "--listen", "127.0.0.1:0", "--data", data, "--threads", "16",
            "--login-limit", "off", "--login-address-limit", "off", "--register-limit", "off"]
    if "attachment_limit" in options:
        args += ["--attachment-limit", str(int(options["attachment_limit"]))]
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    port = None
    for line in process.stderr:
        found = SERVING.search(line)
        if found:
            port = int(found.group(1))
            break
    if port is None:
        process.wait()
        shutil.rmtree(data, ignore_errors=True)
        raise RuntimeError("nimbra-server did not start")
    # Keep reading its log so that the server never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in process.stderr], daemon=True).start()
    with lock:
        next_id[0] += 1
        sid = str(next_id[0])
        servers[sid] = (process, data)
    return {"id": sid, "port": port}


def admin(sid, *args):
    with lock:
        _, data = servers[sid]
    done = subprocess.run([SERVER, args[0], "--data", data, *args[1:]], capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip())
    return done.stdout.strip().splitlines()


def stop_server(sid):
    with lock:
        process, data = servers.pop(sid)
    process.terminate()
    process.wait()
    shutil.rmtree(data, ignore_errors=True)


class Handler(BaseHTTPRequestHandler):
    def reply(self, status, body):
        text = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        parts = [p for p in self.path.split("/") if p]
        try:
            if self.command == "POST" and parts == ["servers"]:
                return self.reply(200, start_server(body))
            if self.command == "POST" and len(parts) == 3 and parts[2] == "invite":
                lines = admin(parts[1], "invite", "--uses", str(int(body.get("uses", 1))))
                return self.reply(200, {"code": lines[-1]})
            if self.command == "POST" and len(parts) == 3 and parts[2] == "revoke":
                admin(parts[1], "revoke", str(body["device_id"]))
                return self.reply(200, {})
            if self.command == "POST" and len(parts) == 3 and parts[2] == "stop":
                stop_server(parts[1])
                return self.reply(200, {})
            return self.reply(404, {"error": "no such request"})
        except (KeyError, RuntimeError, ValueError) as e:
            return self.reply(500, {"error": str(e)})

    do_POST = handle_request

    def log_message(self, *args):
        pass


def main():
    broker = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    broker.daemon_threads = True

    def stop(*_):
        threading.Thread(target=broker.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    with open(PORT_FILE, "w", encoding="ascii") as f:
        f.write(str(broker.server_address[1]))
    broker.serve_forever()
    for sid in list(servers):
        stop_server(sid)


if __name__ == "__main__":
    main()
