#!/usr/bin/env python3
"""Two people, two windows, one server: the whole system as people use it.

nimbra-server runs on a free loopback port with a fresh data folder; two nimbra-messenger
windows (each with its own HOME, XDG folders, TMPDIR, private keyring session and a recording
opener in place of xdg-open) register and sign in through the login card by injected X input,
exchange a text with Polish letters and emoji, a PNG shown inline and a text file opened from
the downloads folder, are closed and started again and resume with their history; a third
window in DEMO sends two texts with the cipher switched between them.

What a window shows is checked by what it leaves behind (its last user, its sealed history read
back with the window's own keys, the server's database, the opener's record, the downloaded
bytes) and by colours at the places the layout puts them; every step leaves a screenshot.

Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or xdotool on this machine).
Only the Python standard library is used.
"""
import argparse
import ctypes
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import time
import zlib

SKIP = 77
T0 = time.monotonic()

# Colours of the window (#RRGGBB).
FIELD_FILL = (0xF0, 0xF2, 0xF5)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN_BUTTON = (0x00, 0xA8, 0x84)      # "DOŁĄCZ (rejestracja)", "● online", caption tone 1
TEAL = (0x00, 0x80, 0x69)              # caption tone 0, "⬇ otwórz"
OWN_BUBBLE = (0xD9, 0xFD, 0xD3)
CHAT_BACKGROUND = (0xEF, 0xEA, 0xE2)
DELIVERED_MARK = (0x53, 0xBD, 0xEB)
FAILED_CAPTION = (0xC8, 0x3C, 0x3C)
NOTICE_FILL = (0xFF, 0xF8, 0xC6)       # the notice of a conversation without messages
AVATAR_PALETTE = [(0xE9, 0xB7, 0x9E), (0x9A, 0xD0, 0xC5), (0xAE, 0xBA, 0xE8), (0xE2, 0xC5, 0x91),
                  (0xC5, 0xAC, 0xD8), (0x9E, 0xCC, 0x9B), (0xE6, 0xA8, 0xBE), (0x94, 0xC5, 0xE2)]
# The picture A sends: two colours no part of the window uses.
PICTURE_A = (0xFF, 0x00, 0xFF)
PICTURE_B = (0x00, 0x40, 0xFF)
SIDE_PANEL_WIDTH = 330
DEFAULT_PORT = 8080  # the login card's default server is http://127.0.0.1:8080

TEXT_A = "Zażółć gęślą jaźń, Bartku! Łódź, źdźbło, ĘĄŚ 😀🎉"
TEXT_B = "Dzięki, Ala — wszystko doszło 👍 żółw"
DEMO_TEXT_1 = "demo pierwszy: zwykły szyfr"
DEMO_TEXT_2 = "demo drugi: szyfr Nimbra ąę"
FILE_NAME = "notatka-żółw.txt"
FILE_BYTES = "Notatka z wyprawy: łódź, żółw, 🐢\n".encode() + bytes(range(256))


class Failure(Exception):
    pass


def log(msg):
    print(f"[e2e {time.monotonic() - T0:6.1f}s] {msg}", flush=True)


def wait_for(what, cond, timeout=60.0, interval=0.1):
    """Polls cond until it gives a true value; fails with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------- images

def png_bytes(width, height, rows):
    """A PNG of 8-bit RGB rows (each a bytes object of width * 3)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def picture_png():
    """72 x 48: left half one colour, right half the other."""
    w, h = 72, 48
    row = bytes(PICTURE_A) * (w // 2) + bytes(PICTURE_B) * (w // 2)
    return png_bytes(w, h, [row] * h)


class Shot:
    """One screenshot of a window, 8-bit RGB."""

    def __init__(self, ppm):
        tokens, pos = [], 0
        while len(tokens) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            tokens.append(ppm[pos:end])
            pos = end
        if tokens[0] != b"P6" or tokens[3] != b"255":
            raise Failure(f"unexpected screenshot format {tokens}")
        self.w, self.h = int(tokens[1]), int(tokens[2])
        self.px = ppm[pos + 1:pos + 1 + self.w * self.h * 3]

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def save_png(self, path):
        stride = self.w * 3
        rows = [self.px[y * stride:(y + 1) * stride] for y in range(self.h)]
        with open(path, "wb") as f:
            f.write(png_bytes(self.w, self.h, rows))

    def near(self, colour, x0, y0, x1, y1, tol=0):
        """(x, y) of every pixel within `tol` of `colour` in [x0, x1) x [y0, y1), row by row."""
        r, g, b = colour
        for y in range(max(0, y0), min(self.h, y1)):
            row = self.px[(y * self.w) * 3:((y + 1) * self.w) * 3]
            for x in range(max(0, x0), min(self.w, x1)):
                i = x * 3
                if abs(row[i] - r) <= tol and abs(row[i + 1] - g) <= tol and abs(row[i + 2] - b) <= tol:
                    yield x, y

    def count(self, colour, x0, y0, x1, y1, tol=0):
        return sum(1 for _ in self.near(colour, x0, y0, x1, y1, tol))

    def box(self, colour, x0, y0, x1, y1, tol=0):
        """Bounding box (x0, y0, x1, y1) of the pixels near `colour`, or None."""
        found = None
        for x, y in self.near(colour, x0, y0, x1, y1, tol):
            if found is None:
                found = [x, y, x + 1, y + 1]
            else:
                found = [min(found[0], x), min(found[1], y), max(found[2], x + 1), max(found[3], y + 1)]
        return found

    def runs_in_column(self, x, colour, y0=0, y1=None):
        """(start, end) of the vertical runs of exactly `colour` in column x."""
        runs, start = [], None
        for y in range(y0, self.h if y1 is None else y1):
            hit = self.at(x, y) == colour
            if hit and start is None:
                start = y
            elif not hit and start is not None:
                runs.append((start, y))
                start = None
        if start is not None:
            runs.append((start, self.h if y1 is None else y1))
        return runs

    def dark_rows(self, x0, y0, x1, y1, limit=150):
        """Text lines in a region: runs of rows holding a pixel darker than `limit`."""
        lines, start = [], None
        for y in range(y0, y1):
            dark = any(min(self.at(x, y)) < limit for x in range(x0, x1))
            if dark and start is None:
                start = y
            elif not dark and start is not None:
                lines.append((start, y))
                start = None
        if start is not None:
            lines.append((start, y1))
        # An accent above a capital (Ć) is a line of its own by a pixel or two: join it.
        joined = []
        for line in lines:
            if joined and line[0] - joined[-1][1] <= 3:
                joined[-1] = (joined[-1][0], line[1])
            else:
                joined.append(line)
        return joined

    def words(self, x0, y0, x1, y1, gap=7, limit=150):
        """Horizontal clusters of dark pixels in a line, split at gaps wider than `gap`."""
        cols = [any(min(self.at(x, y)) < limit for y in range(y0, y1)) for x in range(x0, x1)]
        out, start, last = [], None, None
        for i, dark in enumerate(cols):
            if dark:
                if start is None:
                    start = i
                elif i - last > gap:
                    out.append((x0 + start, x0 + last + 1))
                    start = i
                last = i
        if start is not None:
            out.append((x0 + start, x0 + last + 1))
        return out


# ---------------------------------------------------------------- X display

class Display:
    def __init__(self, out):
        r, w = os.pipe()
        self.log = open(os.path.join(out, "xvfb.log"), "wb")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "2400x1620x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=self.log, stderr=self.log, start_new_session=True)
        os.close(w)
        text = b""
        deadline = time.monotonic() + 60
        while not text.endswith(b"\n"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise Failure("Xvfb did not start")
            chunk = os.read(r, 64)
            if not chunk:
                break
            text += chunk
        os.close(r)
        self.name = ":" + text.decode().strip()
        log(f"Xvfb on display {self.name}")

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        return e

    def bind_characters(self, chars):
        """Gives every character outside ASCII a key of its own for the whole run, before any
        window starts. xdotool would instead rebind one spare key per character while typing,
        and a window that reads its events late then looks the key up in a later binding and
        takes the wrong character or none."""
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        x11 = self.x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = x11.XOpenDisplay(self.name.encode())
        if not self.dpy:
            raise Failure("cannot open the display to bind keys")
        lo, hi, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        x11.XDisplayKeycodes(self.dpy, ctypes.byref(lo), ctypes.byref(hi))
        syms = x11.XGetKeyboardMapping(self.dpy, lo.value, hi.value - lo.value + 1, ctypes.byref(per))
        n = per.value
        spare = [kc for kc in range(lo.value, hi.value + 1)
                 if all(syms[(kc - lo.value) * n + j] == 0 for j in range(n))]
        x11.XFree(syms)
        wanted = sorted({ch for ch in chars if ord(ch) > 0x7E})
        if len(spare) < len(wanted):
            raise Failure(f"{len(wanted)} characters to bind, {len(spare)} spare keys")
        self.keycodes = {}
        for ch, kc in zip(wanted, spare):
            keysym = ord(ch) if ord(ch) < 0x100 else 0x01000000 + ord(ch)
            arr = (ctypes.c_ulong * n)(*([keysym] * n))
            x11.XChangeKeyboardMapping(self.dpy, kc, n, arr, 1)
            self.keycodes[ch] = kc
        x11.XSync(self.dpy, 0)

    def type_text(self, text):
        """ASCII through xdotool, every other character by its own key through XTEST."""
        chunk = ""
        for ch in text + "\0":
            if ch != "\0" and ord(ch) <= 0x7E:
                chunk += ch
                continue
            if chunk:
                self.xdo("type", "--delay", "25", chunk)
                chunk = ""
            if ch == "\0":
                break
            kc = self.keycodes[ch]
            self.xtst.XTestFakeKeyEvent(self.dpy, kc, 1, 0)
            self.x11.XFlush(self.dpy)
            time.sleep(0.03)
            self.xtst.XTestFakeKeyEvent(self.dpy, kc, 0, 0)
            self.x11.XFlush(self.dpy)
            time.sleep(0.03)

    def xdo(self, *args, check=True):
        res = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True, text=True,
                             timeout=60)
        if check and res.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, args))}: {res.stderr.strip()}")
        return res.stdout

    def close_window(self, window):
        """Asks the window to close as a window manager would: WM_DELETE_WINDOW."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x11.XOpenDisplay(self.name.encode())
        if not dpy:
            raise Failure("cannot open the display to close a window")
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)


# ---------------------------------------------------------------- one window

class Instance:
    """One person: a nimbra-messenger process with folders, keyring session and opener of its own."""

    def __init__(self, run, name, position):
        self.run, self.name, self.position = run, name, position
        self.root = os.path.join(run.out, "home-" + name)
        self.dirs = {k: os.path.join(self.root, k) for k in ("home", "data", "config", "tmp", "keyring", "runtime")}
        for d in self.dirs.values():
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.opener_log = os.path.join(self.root, "opened.txt")
        self.proc = None
        self.window = None
        self.starts = 0

    def env(self):
        e = self.run.display.env()
        for k in ("NIMBRA_IN_KEYRING", "DBUS_SESSION_BUS_ADDRESS", "APPDATA"):
            e.pop(k, None)
        # The keyring daemon's control socket lives in XDG_RUNTIME_DIR: a shared one would let
        # one person's session reach the other's daemon.
        e.update(HOME=self.dirs["home"], XDG_RUNTIME_DIR=self.dirs["runtime"], XDG_DATA_HOME=self.dirs["data"], XDG_CONFIG_HOME=self.dirs["config"],
                 TMPDIR=self.dirs["tmp"], NIMBRA_KEYRING_DIR=self.dirs["keyring"],
                 NIMBRA_OPENER=self.run.opener, E2E_OPENER_LOG=self.opener_log, LC_ALL="C.UTF-8",
                 NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
        return e

    def data_folder(self):
        return os.path.join(self.dirs["data"], "NimbraMessenger")

    def start(self):
        self.starts += 1
        tag = f"{self.name}-{self.starts}"
        pidfile = os.path.join(self.root, f"pid-{tag}")
        busfile = os.path.join(self.root, f"bus-{tag}")
        self.log = open(os.path.join(self.run.out, f"window-{tag}.log"), "wb")
        inner = 'echo $$ >"$0"; printf %s "${DBUS_SESSION_BUS_ADDRESS:-}" >"$1.part"; mv "$1.part" "$1"; exec "$2"'
        self.proc = subprocess.Popen(
            ["bash", self.run.with_keyring, "bash", "-c", inner, pidfile, busfile, self.run.messenger],
            env=self.env(), stdout=self.log, stderr=self.log, start_new_session=True)
        wait_for(f"{self.name}'s window process", lambda: os.path.exists(busfile) or self.proc.poll() is not None,
                 timeout=90, interval=0.02)
        if self.proc.poll() is not None:
            raise Failure(f"{self.name}'s window ended at start (status {self.proc.returncode})")
        self.exec_time = time.monotonic()  # within a poll of the exec of nimbra-messenger
        self.pid = int(open(pidfile).read().strip())
        self.bus = open(busfile).read().strip()

        def find():
            out = self.run.display.xdo("search", "--all", "--onlyvisible", "--pid", self.pid, "--name", "^Nimbra Messenger$",
                                       check=False).split()
            return out[0] if out else None
        self.window = int(wait_for(f"{self.name}'s window", find, timeout=90, interval=0.02))
        self.mapped_time = time.monotonic()  # the window shows after its first complete frame
        self.run.display.xdo("windowmove", "--sync", self.window, *self.position, check=False)
        wait_for(f"{self.name}'s window in place", lambda: self.geometry()[:2] == self.position, timeout=30)
        log(f"{self.name}: window {self.window} of process {self.pid}")

    def geometry(self):
        out = self.run.display.xdo("getwindowgeometry", "--shell", self.window)
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return (int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))

    def shot(self, step=None):
        res = subprocess.run(["import", "-window", str(self.window), "-depth", "8", "ppm:-"],
                             env=self.run.display.env(), capture_output=True, timeout=60)
        if res.returncode != 0:
            raise Failure(f"screenshot of {self.name}: {res.stderr.decode(errors='replace').strip()}")
        s = Shot(res.stdout)
        if step:
            self.run.save(s, f"{self.name}-{step}")
        return s

    # Input. The window takes a frame per burst of events, and a key that goes down and up inside
    # one frame is never seen as pressed, so every press is held across a few frames.
    def focus(self):
        self.run.display.xdo("windowfocus", "--sync", self.window, check=False)

    def click(self, x, y):
        d = self.run.display
        self.focus()
        d.xdo("mousemove", "--window", self.window, int(x), int(y))
        time.sleep(0.12)
        d.xdo("mousedown", 1)
        time.sleep(0.12)
        d.xdo("mouseup", 1)
        time.sleep(0.12)

    def key(self, *keys):
        """Presses the keys together; returns the time the combination was complete (the last
        key went down), which is when the window acts on it."""
        d = self.run.display
        self.focus()
        for k in keys:
            down = time.monotonic()
            d.xdo("keydown", k)
            time.sleep(0.12)
        for k in reversed(keys):
            d.xdo("keyup", k)
            time.sleep(0.05)
        time.sleep(0.12)
        return down

    def type(self, text):
        self.focus()
        self.run.display.type_text(text)
        self.settle()

    def settle(self, limit=4.0):
        """Lets the window take what was typed before anything else happens: a frame that sees a
        click elsewhere drops the characters still queued for the field. A small pointer move
        wakes a frame; then wait until two screenshots agree (or give up quietly after `limit`)."""
        self.run.display.xdo("mousemove_relative", "--", "1", "0")
        deadline = time.monotonic() + limit
        previous = None
        while time.monotonic() < deadline:
            time.sleep(0.15)
            current = self.shot().px
            if current == previous:
                return
            previous = current

    def replace_field(self, x, y, text):
        self.click(x, y)
        self.key("ctrl", "a")
        self.type(text)

    def settled(self, what, timeout=60):
        """A screenshot once the message list has stopped moving: two in a row 1 s apart agree."""
        previous = [None]

        def still():
            s = self.shot()
            area = chat_area(s)
            key = None
            if area:
                x0, y0, x1, y1 = area
                key = b"".join(s.px[(y * s.w + x0) * 3:(y * s.w + x1) * 3] for y in range(y0, y1))
            same = key is not None and key == previous[0]
            previous[0] = key
            if not same:
                time.sleep(1.0)  # longer than any still stage of the pipeline (0.9 s at most)
            return same and s
        return wait_for(what, still, timeout=timeout, interval=0)

    def close(self):
        self.run.display.close_window(self.window)
        try:
            rc = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name}'s window did not end after the close request")
        if rc != 0:
            raise Failure(f"{self.name}'s window ended with status {rc}")
        log(f"{self.name}: window closed, status 0")
        self.proc = None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass

    # What the window left behind.
    def last_user(self):
        try:
            with open(os.path.join(self.data_folder(), "last_user.txt"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return None

    def history(self, user):
        """The window's sealed history opened with its own keys (None while there is none)."""
        e = self.env()
        if self.proc is not None and self.bus:
            e["DBUS_SESSION_BUS_ADDRESS"] = self.bus
            cmd = [self.run.history_dump, user]
        else:
            cmd = ["bash", self.run.with_keyring, self.run.history_dump, user]
        res = subprocess.run(cmd, env=e, capture_output=True, timeout=60)
        if res.returncode == 3:
            return None
        if res.returncode != 0:
            raise Failure(f"history of {self.name}: status {res.returncode}: {res.stderr.decode(errors='replace')}")
        lines = [ln for ln in res.stdout.decode().splitlines() if ln.startswith("{")]
        return json.loads(lines[-1])["history"]

    def opened(self):
        try:
            with open(self.opener_log, encoding="utf-8") as f:
                return [ln for ln in f.read().splitlines() if ln]
        except OSError:
            return []


# ---------------------------------------------------------------- layout

def login_fields(shot):
    """The five text fields of the login card, top to bottom, as (x, y) centres."""
    x = SIDE_PANEL_WIDTH // 2
    runs = [r for r in shot.runs_in_column(x, FIELD_FILL, 40, shot.h - 40) if 12 <= r[1] - r[0] <= 40]
    return [(x, (a + b) // 2) for a, b in runs[:5]] if len(runs) >= 5 else None


def register_button(shot, below):
    b = shot.box(GREEN_BUTTON, 0, below, SIDE_PANEL_WIDTH, below + 80)
    return ((b[0] + b[2]) // 2, (b[1] + b[3]) // 2) if b else None


def first_contact_row(shot):
    """Centre of the first conversation row: found by its avatar's colour at the avatar's centre column."""
    for y in range(40, shot.h // 2):
        if shot.at(35, y) in AVATAR_PALETTE:
            return (SIDE_PANEL_WIDTH // 2, y + 20)
    return None


def signed_in(shot):
    """The login card is gone and the header says "● online" (green text at the right of the header)."""
    return login_fields(shot) is None and shot.count(GREEN_BUTTON, 200, 0, SIDE_PANEL_WIDTH, 45) > 5


def compose_box(shot):
    """Centre of the compose box: the field-coloured run framed by white (the rounded compose
    frame) nearest the bottom in the middle of the chat."""
    x = SIDE_PANEL_WIDTH + (shot.w - SIDE_PANEL_WIDTH) // 2
    y0 = shot.h - 120
    for a, b in reversed(shot.runs_in_column(x, FIELD_FILL, y0, shot.h)):
        if a > y0 and b < shot.h and shot.at(x, a - 1) == WHITE and shot.at(x, b) == WHITE and b - a >= 8:
            return (x, (a + b) // 2)
    return None


def chat_area(shot):
    """(x0, y0, x1, y1) of the message list: the band of the chat background above the compose row."""
    x = SIDE_PANEL_WIDTH + 8
    runs = shot.runs_in_column(x, CHAT_BACKGROUND)
    if not runs:
        return None
    a, b = max(runs, key=lambda r: r[1] - r[0])
    return (SIDE_PANEL_WIDTH + 1, a, shot.w, b)


def message_list(shot):
    """The inside of the message list: the chat area less its inner margins (24 left and right)."""
    x0, y0, x1, y1 = chat_area(shot)
    return (x0 + 24, y0 + 8, x1 - 24, y1 - 8)


def bubbles(shot):
    """Pixels of incoming (white) and own (green) bubble fill in the message list, and of the chat
    fill left around them."""
    if not chat_area(shot):
        return {"incoming": 0, "own": 0, "fill": 0}
    area = message_list(shot)
    return {"incoming": shot.count(WHITE, *area), "own": shot.count(OWN_BUBBLE, *area),
            "fill": shot.count(CHAT_BACKGROUND, *area),
            "area": (area[2] - area[0]) * (area[3] - area[1])}


def bubbles_on_chat_fill(shot, incoming=0, own=0):
    """Bubbles of each kind stand out on the chat fill (which must show around them)."""
    b = bubbles(shot)
    if b["fill"] <= b["area"] // 3:
        raise Failure(f"the message list hides the chat fill #EFEAE2 ({b['fill']} of {b['area']} pixels show it; "
                      f"{b['incoming']} are white): incoming bubbles do not stand out from their background")
    return b["incoming"] >= incoming and b["own"] >= own


def warm_pixels(shot, x0, y0, x1, y1):
    """Pixels of the warning's amber (#B48200) hue, whatever the text's anti-aliasing made of it
    on the panel fill: red above green above blue, red well above blue."""
    n = 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            r, g, b = shot.at(x, y)
            if r - b > 60 and r > g > b:
                n += 1
    return n


def captions_moving(shot, top_band=None):
    """Pipeline caption pixels (tones 0 and 1, near their colour) in the message list, or only
    in its top `top_band` points (where the first bubble stands), which is quick to look at."""
    if not chat_area(shot):
        return 0
    x0, y0, x1, y1 = message_list(shot)
    if top_band:
        x1, y1 = min(x1, x0 + 480), min(y1, y0 + top_band)
    return shot.count(GREEN_BUTTON, x0, y0, x1, y1, tol=40) + shot.count(TEAL, x0, y0, x1, y1, tol=40)


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.shots = os.path.join(self.out, "shots")
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.shots)
        self.messenger = args.messenger
        self.history_dump = args.history_dump
        self.with_keyring = os.path.join(args.source, "scripts", "with-keyring.sh")
        self.opener = os.path.join(self.out, "record-opener")
        with open(self.opener, "w") as f:
            f.write('#!/bin/sh\n# Stands in for xdg-open: records what the window asked to open.\n'
                    'printf "%s\\n" "$1" >>"$E2E_OPENER_LOG"\n')
        os.chmod(self.opener, 0o755)
        self.step = 0
        self.display = None
        self.server = None
        self.instances = []

    def save(self, shot, name):
        self.step += 1
        path = os.path.join(self.shots, f"{self.step:02d}-{name}.png")
        shot.save_png(path)

    # --- server
    def start_server(self):
        self.data = os.path.join(self.out, "server-data")
        os.makedirs(self.data)
        self.invites = []
        for _ in range(2):
            res = subprocess.run([self.args.server, "invite", "--data", self.data], capture_output=True, text=True,
                                 timeout=60)
            if res.returncode != 0:
                raise Failure(f"nimbra-server invite: {res.stderr}")
            self.invites.append(res.stdout.strip().splitlines()[-1].strip())
        # A window resumes its last user against the login card's address, and at start that
        # is always the default one: the server has to be there for the restart to resume.
        # The run has a loopback of its own (see in_private_network), so the port is free.
        self.port = DEFAULT_PORT
        self.server_log = open(os.path.join(self.out, "server.log"), "wb")
        self.server = subprocess.Popen([self.args.server, "--data", self.data, "--listen", f"127.0.0.1:{self.port}"],
                                       stdout=self.server_log, stderr=self.server_log, start_new_session=True)

        def listening():
            if self.server.poll() is not None:
                raise Failure(f"nimbra-server ended (status {self.server.returncode})")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("nimbra-server to listen", listening, timeout=60)
        log(f"nimbra-server on 127.0.0.1:{self.port}, data in {self.data}")

    def db(self, query):
        path = [os.path.join(self.data, f) for f in os.listdir(self.data) if f.endswith((".db", ".sqlite", ".sqlite3"))]
        if not path:
            raise Failure(f"no database in {self.data}: {os.listdir(self.data)}")
        con = sqlite3.connect(f"file:{path[0]}?mode=ro", uri=True, timeout=30)
        try:
            return con.execute(query).fetchall()
        finally:
            con.close()

    # --- steps
    def register(self, person, user, password, device, invite):
        shot = wait_for(f"{person.name}'s login card", lambda: login_fields(person.shot()) and person.shot(), timeout=60)
        fields = login_fields(shot)
        self.save(shot, f"{person.name}-login-card")
        server, username, pw, dev, inv = fields
        person.replace_field(*server, f"http://127.0.0.1:{self.port}")
        person.click(*username)
        person.type(user)
        person.click(*pw)
        person.type(password)
        person.replace_field(*dev, device)
        person.click(*inv)
        person.type(invite)
        filled = person.shot("login-filled")
        button = register_button(filled, inv[1] + 8)
        if not button:
            raise Failure(f"no registration button on {person.name}'s login card")
        person.click(*button)
        wait_for(f"{person.name} signed in (last_user.txt)", lambda: person.last_user() == user, timeout=90)
        wait_for(f"{person.name}'s side panel online", lambda: signed_in(person.shot()), timeout=60)
        person.shot("signed-in")
        rows = self.db(f"SELECT d.name FROM devices d JOIN users u ON d.user = u.id WHERE u.username = '{user}'")
        if [r[0] for r in rows] != [device]:
            raise Failure(f"server devices of {user}: {rows}, expected [{device!r}]")
        log(f"{person.name}: registered as {user} with device {device}")

    def open_first_conversation(self, person, step):
        row = wait_for(f"a conversation row in {person.name}'s list", lambda: first_contact_row(person.shot()),
                       timeout=60)
        person.click(*row)
        shot = wait_for(f"{person.name}'s chat view", lambda: (lambda s: compose_box(s) and s)(person.shot()),
                        timeout=30)
        self.save(shot, f"{person.name}-{step}")
        return shot

    def send_text(self, person, text):
        """Types into the compose box and sends with Enter; returns the time Enter went down."""
        box = compose_box(person.shot())
        person.click(*box)
        person.type(text)
        return person.key("Return")

    def choose_file(self, person, path):
        """The file button, then the desktop's open-file dialog driven by its location field."""
        box = compose_box(person.shot())
        main = person.window
        person.click(SIDE_PANEL_WIDTH + 10 + 20, box[1])

        def dialog():
            out = self.display.xdo("search", "--all", "--onlyvisible", "--pid", person.pid, "--name", ".*",
                                   check=False).split()
            others = [int(w) for w in out if int(w) != main]
            return others[0] if others else None
        win = wait_for(f"{person.name}'s open-file dialog", dialog, timeout=60)
        time.sleep(0.5)
        self.display.xdo("windowfocus", "--sync", win, check=False)
        shot = subprocess.run(["import", "-window", str(win), "-depth", "8", "ppm:-"], env=self.display.env(),
                              capture_output=True, timeout=60)
        if shot.returncode == 0:
            self.save(Shot(shot.stdout), f"{person.name}-file-dialog")
        self.display.xdo("key", "--window", win, "ctrl+l")
        time.sleep(0.3)
        self.display.type_text(path)
        time.sleep(0.5)
        self.display.xdo("key", "Return")
        wait_for(f"{person.name}'s dialog to close", lambda: dialog() is None, timeout=60)

    def history_of(self, person, user, peer, count):
        """The window's stored conversation with `peer` once it holds `count` messages."""
        def ready():
            h = person.history(user)
            msgs = h and h["conversations"].get(peer)
            return msgs if msgs and len(msgs) >= count else None
        return wait_for(f"{person.name}'s history to hold {count} messages with {peer}", ready, timeout=90,
                        interval=0.5)

    def main(self):
        self.display = Display(self.out)
        self.display.bind_characters(TEXT_A + TEXT_B + DEMO_TEXT_1 + DEMO_TEXT_2 + "hasło Ali 123 hasło Bartka 456"
                                     + self.out + FILE_NAME)
        self.start_server()
        a = Instance(self, "A", (0, 0))
        b = Instance(self, "B", (1200, 0))
        self.instances = [a, b]
        picture = os.path.join(self.out, "files", "obrazek.png")
        document = os.path.join(self.out, "files", FILE_NAME)
        os.makedirs(os.path.dirname(picture))
        with open(picture, "wb") as f:
            f.write(picture_png())
        with open(document, "wb") as f:
            f.write(FILE_BYTES)

        # Sign-ins.
        a.start()
        b.start()
        self.register(a, "ala", "hasło Ali 123", "laptop-ali", self.invites[0])
        self.register(b, "bartek", "hasło Bartka 456", "pc-bartka", self.invites[1])

        # B opens the conversation with A (listed at once: A registered first); A waits for its
        # user list to name B (the next list comes within 10 s).
        shot = self.open_first_conversation(b, "chat-with-ala")
        if shot.count(NOTICE_FILL, *chat_area(shot)) < 500:
            raise Failure("B's new conversation shows no end-to-end notice")
        self.open_first_conversation(a, "chat-with-bartek")

        # A sends the text; B shows it passing through the pipeline, then its text.
        self.send_text(a, TEXT_A)
        mid = wait_for("B's incoming bubble in the middle of its pipeline",
                       lambda: (lambda s: captions_moving(s, top_band=70) > 4 and s)(b.shot()), timeout=60,
                       interval=0.02)
        self.save(mid, "B-pipeline-animation")
        sent = self.history_of(a, "ala", "bartek", 1)
        if not (sent[0]["mine"] and sent[0]["text"] == TEXT_A):
            raise Failure(f"A's stored sent message: {sent[0]}")
        got = self.history_of(b, "bartek", "ala", 1)
        if got[0]["mine"] or got[0]["text"] != TEXT_A:
            raise Failure(f"B's stored incoming message {got[0]!r}, expected the text {TEXT_A!r}")
        done = b.settled("B's bubble to settle on its text")
        self.save(done, "B-text-shown")
        if captions_moving(done) or not bubbles_on_chat_fill(done, incoming=2000):
            raise Failure(f"B's settled conversation shows {bubbles(done)} and {captions_moving(done)} caption pixels")
        shot = a.settled("A's bubble to settle")
        self.save(shot, "A-text-sent")
        if not bubbles_on_chat_fill(shot, own=2000):
            raise Failure(f"A's conversation shows {bubbles(shot)}")
        log("text delivered with its letters intact")

        # A sends the picture and the document; B shows the picture inline.
        self.choose_file(a, picture)
        self.history_of(a, "ala", "bartek", 2)
        self.choose_file(a, document)
        got = self.history_of(b, "bartek", "ala", 3)
        pic, doc = got[1], got[2]
        if (pic.get("attachment") or {}).get("mime") != "image/png" or pic["attachment"].get("name") != "obrazek.png":
            raise Failure(f"B's stored picture message: {pic}")
        if (doc.get("attachment") or {}).get("name") != FILE_NAME or doc["attachment"].get("size") != len(FILE_BYTES):
            raise Failure(f"B's stored document message: {doc}")
        wait_for("B to show the picture inline",
                 lambda: (lambda s: s.count(PICTURE_A, *chat_area(s), tol=8) > 500
                          and s.count(PICTURE_B, *chat_area(s), tol=8) > 500)(b.shot()), timeout=90)
        shot = b.settled("B's file messages to settle")
        self.save(shot, "B-picture-and-file")
        a.shot("A-files-sent")

        # B opens the document: the lowest "⬇ otwórz" button of the list.
        area = chat_area(shot)
        button = shot.box(TEAL, area[0], area[1], area[0] + 520, area[3], tol=4)
        if button:  # the lowest one: the document came last
            button = shot.box(TEAL, area[0], button[3] - 14, area[0] + 520, button[3], tol=4)
        if not button:
            raise Failure("no open button on B's file row")
        b.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        downloads = os.path.join(b.dirs["tmp"], "NimbraMessenger-downloads")
        stored = os.path.join(downloads, FILE_NAME)
        opened = wait_for("B's opener to be asked to open the download", b.opened, timeout=60)
        if opened != [stored]:
            raise Failure(f"opener asked for {opened}, expected [{stored!r}]")
        with open(stored, "rb") as f:
            if f.read() != FILE_BYTES:
                raise Failure("the downloaded file's bytes differ from the sent ones")
        if os.stat(downloads).st_mode & 0o777 != 0o700 or os.stat(stored).st_mode & 0o777 != 0o600:
            raise Failure("downloads folder or file open to other users")
        b.shot("B-opened-file")
        log("picture shown inline; document stored in B's downloads folder with its bytes and opened")

        # B answers; A sees it.
        self.send_text(b, TEXT_B)
        got = self.history_of(a, "ala", "bartek", 4)
        if got[3]["mine"] or got[3]["text"] != TEXT_B:
            raise Failure(f"A's stored answer {got[3]!r}")
        shot = a.settled("A to show B's answer settled")
        self.save(shot, "A-answer-shown")
        if not bubbles_on_chat_fill(shot, incoming=2000, own=2000):
            raise Failure(f"A's conversation with the answer shows {bubbles(shot)}")
        b.shot("B-answer-sent")
        left = self.db("SELECT COUNT(*) FROM queue")[0][0]
        wait_for("the server's queues to be acknowledged",
                 lambda: self.db("SELECT COUNT(*) FROM queue")[0][0] == 0, timeout=60, interval=0.5)
        blobs = self.db("SELECT COUNT(*) FROM attachments")[0][0]
        if blobs != 2:
            raise Failure(f"server holds {blobs} attachments, expected 2")
        log(f"server: queues empty (were {left}), 2 attachments stored")

        # Both closed and started again: they resume on their first frame with their history.
        before = {p.name: p.history(u) for p, u in ((a, "ala"), (b, "bartek"))}
        a.close()
        b.close()
        for p, u in ((a, "ala"), (b, "bartek")):
            after = p.history(u)
            if after is None or after["conversations"] != before[p.name]["conversations"]:
                raise Failure(f"{p.name}'s history after closing differs from the one it showed")
        a.start()
        b.start()
        for p in (a, b):
            wait_for(f"{p.name} to resume without the login card", lambda p=p: signed_in(p.shot()), timeout=90)
            p.shot("resumed")
        shot = self.open_first_conversation(b, "history-after-restart")
        wait_for("B's restored conversation with the picture",
                 lambda: (lambda s: s.count(PICTURE_A, *chat_area(s), tol=8) > 500)(b.shot()), timeout=60)
        shot = b.settled("B's restored conversation")
        self.save(shot, "B-restored")
        if not bubbles_on_chat_fill(shot, incoming=4000, own=2000):
            raise Failure(f"B's restored conversation shows {bubbles(shot)}")
        self.open_first_conversation(a, "history-after-restart")
        shot = a.settled("A's restored conversation")
        if not bubbles_on_chat_fill(shot, incoming=2000, own=4000):
            raise Failure(f"A's restored conversation shows {bubbles(shot)}")
        log("both windows resumed and show their history")

        # A third window in DEMO: two texts with the cipher switched between them, both delivered.
        c = Instance(self, "C", (0, 820))
        self.instances.append(c)
        c.start()
        self.demo(c)

        # The servers' memory after the run, for the figures.
        with open(f"/proc/{self.server.pid}/status") as f:
            rss = [ln for ln in f if ln.startswith("VmRSS")]
        log(f"nimbra-server after the run: {rss[0].split(':')[1].strip() if rss else '?'}")
        for p in self.instances:
            p.close()

    def demo(self, c):
        shot = wait_for("C's login card", lambda: login_fields(c.shot()) and c.shot(), timeout=60)
        # "⚙ Ustawienia": the header line at the bottom of the side panel.
        lines = shot.dark_rows(8, shot.h - 40, SIDE_PANEL_WIDTH - 8, shot.h)
        if not lines:
            raise Failure("no settings header on C's side panel")
        header_y = (lines[-1][0] + lines[-1][1]) // 2
        c.click(60, header_y)
        shot = c.shot("settings-open")
        top = shot.runs_in_column(4, FIELD_FILL)[-1][0]
        lines = shot.dark_rows(8, top, SIDE_PANEL_WIDTH - 8, shot.h)
        # Bottom up: the header, then the network row, the animation row, the cipher row, the status.
        if len(lines) < 5:
            raise Failure(f"C's settings show {len(lines)} lines")
        network = lines[-2]
        words = shot.words(8, network[0], SIDE_PANEL_WIDTH - 8, network[1])
        if len(words) != 2:
            raise Failure(f"C's network row has {len(words)} labels")
        c.click((words[1][0] + words[1][1]) // 2, (network[0] + network[1]) // 2)  # "DEMO"
        row = wait_for("the demo conversation row", lambda: first_contact_row(c.shot()), timeout=30)
        c.click(*row)
        shot = wait_for("C's demo chat", lambda: (lambda s: compose_box(s) and s)(c.shot()), timeout=30)
        self.save(shot, "C-demo-chat")
        self.send_text(c, DEMO_TEXT_1)
        wait_for("the first demo text delivered",
                 lambda: (lambda s: s.box(DELIVERED_MARK, *chat_area(s), tol=10) is not None and captions_moving(s) == 0
                          )(c.shot()), timeout=60)
        c.shot("demo-first-delivered")
        # The cipher row: its third label is "NIMBRA ⚠".
        shot = c.shot()
        top = shot.runs_in_column(4, FIELD_FILL)[-1][0]
        lines = shot.dark_rows(8, top, SIDE_PANEL_WIDTH - 8, shot.h)
        cipher = lines[-4]
        words = shot.words(8, cipher[0], SIDE_PANEL_WIDTH - 8, cipher[1])
        if len(words) < 3:
            raise Failure(f"C's cipher row has {len(words)} labels")
        c.click((words[2][0] + words[2][1]) // 2, (cipher[0] + cipher[1]) // 2)
        wait_for("the experimental cipher warning",
                 lambda: warm_pixels(c.shot(), 0, c.shot().h - 200, SIDE_PANEL_WIDTH, c.shot().h) > 100, timeout=30)
        self.send_text(c, DEMO_TEXT_2)

        def both_delivered():
            s = c.shot()
            area = chat_area(s)
            rows = []
            for y in range(area[1], area[3]):
                if s.count(DELIVERED_MARK, area[0], y, area[2], y + 1, tol=10):
                    if not rows or y - rows[-1][1] > 3:
                        rows.append([y, y])
                    rows[-1][1] = y
            return (len(rows) >= 2 and captions_moving(s) == 0
                    and s.count(FAILED_CAPTION, *area, tol=16) == 0 and s)
        wait_for("both demo texts delivered", both_delivered, timeout=60)
        shot = c.settled("the demo conversation to settle")
        self.save(shot, "C-demo-both-delivered")
        if not both_delivered() or not bubbles_on_chat_fill(shot, incoming=2000, own=2000):
            raise Failure(f"C's demo conversation after settling shows {bubbles(shot)}")
        log("demo: two texts under two ciphers, both delivered")

    def cleanup(self):
        for p in self.instances:
            p.kill()
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(20)
            except subprocess.TimeoutExpired:
                self.server.kill()
        if self.display is not None:
            self.display.stop()


def private_network_prefix():
    """The command that runs the rest in a network namespace of its own (its own loopback, so
    the default server port is always free and nothing reaches another network), or None."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    for prefix in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
        probe = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--messenger", required=True)
    ap.add_argument("--history-dump", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    missing = [t for t in ("Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (the run needs an X server and injected input)")
        return SKIP
    if not os.environ.get("E2E_PRIVATE_NETWORK"):
        prefix = private_network_prefix()
        if prefix:
            env = dict(os.environ, E2E_PRIVATE_NETWORK="1")
            return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                  env=env).returncode
        # No namespace to be had: the machine's own loopback, when the default port is free.
        try:
            socket.create_connection(("127.0.0.1", DEFAULT_PORT), timeout=1).close()
            print(f"FAILED: no private network namespace here and 127.0.0.1:{DEFAULT_PORT} is taken")
            return 1
        except OSError:
            pass
    else:
        res = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        if res.returncode != 0:
            print(f"FAILED: cannot bring up the private loopback: {res.stderr.strip()}")
            return 1
    run = Run(args)
    try:
        run.main()
    except Failure as e:
        log(f"FAILED: {e}")
        for p in run.instances:
            if p.proc is not None and p.window is not None:
                try:
                    p.shot("at-failure")
                except Failure:
                    pass
        print(f"screenshots in {run.shots}", flush=True)
        return 1
    finally:
        run.cleanup()
    log(f"passed; screenshots in {run.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
