#!/usr/bin/env python3
"""Whole-process figures of the messenger, one run (not a test; prints a table).

Uses the end-to-end run's machinery (tests/e2e/e2e.py): nimbra-server on a loopback of its own,
windows under Xvfb driven by injected input.

1. Send to bubble: A sends ten texts; for each, the time from A's Enter key going down to the
   first screenshot of B's window in which the message list has changed (B's bubble is there;
   B's 2 s poll bounds it; each send waits a random 0 to 2 s first, so the sends fall at random
   points of the poll cycle). Screenshots are taken back to back (about 0.1 s each), so the
   figure carries that much resolution. At the animation level "pełna" the text itself is then
   revealed by the fixed pipeline animation, 3.4 s later.
2. Server resident memory after the run.
3. A 10,000-message history written for B with the application's own write_history_file; B's
   window started again: time to its first frame (window mapped), time until it shows it is
   signed in with the history read, resident memory with the history loaded and with the
   conversation open; beside an empty GLFW + ImGui window built the same way.

Usage: figures.py --build BUILD_DIR [--source SOURCE_DIR]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import e2e  # noqa: E402


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_text(pid):
    """Resident total, and its anonymous and file-backed parts (mapped fonts, libraries), in MB."""
    return (f"{rss_kb(pid) / 1024:.1f} (anon {rss_kb(pid, 'RssAnon') / 1024:.1f}, "
            f"file {rss_kb(pid, 'RssFile') / 1024:.1f})")


def chat_bytes(shot):
    area = e2e.chat_area(shot)
    if not area:
        return None
    x0, y0, x1, y1 = area
    return b"".join(shot.px[(y * shot.w + x0) * 3:(y * shot.w + x1) * 3] for y in range(y0, y1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", default=SOURCE)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.environ.get("E2E_PRIVATE_NETWORK"):
        prefix = e2e.private_network_prefix()
        if not prefix:
            print("needs a private network namespace (unshare --net)")
            return 1
        return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=dict(os.environ, E2E_PRIVATE_NETWORK="1")).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    ns = argparse.Namespace(source=args.source, server=f"{build}/src/server/nimbra-server",
                            messenger=f"{build}/src/ui/nimbra-messenger",
                            history_dump=f"{build}/tests/e2e/e2e_history_dump", out=f"{build}/e2e-figures")
    writer = f"{build}/bench/e2e/bench_e2e_history_writer"
    empty = f"{build}/bench/startup/bench_empty_window"  # the start-up benchmark's baseline window
    run = e2e.Run(ns)
    figures = {}
    try:
        run.display = e2e.Display(run.out)
        texts = [f"pomiar {i}: zażółć" for i in range(10)]
        run.display.bind_characters("".join(texts) + "hasło Ali 123 hasło Bartka 456")
        run.start_server()
        a = e2e.Instance(run, "A", (0, 0))
        b = e2e.Instance(run, "B", (1200, 0))
        run.instances = [a, b]
        a.start()
        b.start()
        run.register(a, "ala", "hasło Ali 123", "laptop-ali", run.invites[0])
        run.register(b, "bartek", "hasło Bartka 456", "pc-bartka", run.invites[1])
        run.open_first_conversation(b, "chat")
        run.open_first_conversation(a, "chat")

        # 1. Send to bubble, ten times.
        delays = []
        for i, text in enumerate(texts):
            before = chat_bytes(b.settled(f"B settled before send {i}"))
            # Sends at a random point of B's 2 s poll cycle, not in step with it.
            time.sleep(random.uniform(0.0, 2.0))
            t0 = run.send_text(a, text)  # the window sends when Enter goes down
            e2e.wait_for(f"B's bubble {i}", lambda: chat_bytes(b.shot()) != before, timeout=60, interval=0)
            delays.append(time.monotonic() - t0)
            e2e.log(f"send {i}: B's bubble after {delays[-1]:.2f} s")
            run.history_of(b, "bartek", "ala", i + 1)
        figures["send to B's bubble, median of 10 (s)"] = f"{statistics.median(delays):.2f}"
        figures["send to B's bubble, min / max (s)"] = f"{min(delays):.2f} / {max(delays):.2f}"
        run.history_of(b, "bartek", "ala", 10)
        figures["server resident memory after the sends (MB)"] = f"{rss_kb(run.server.pid) / 1024:.1f}"
        figures["window A resident memory, 10 messages (MB)"] = rss_text(a.pid)
        a.close()
        b.close()

        # 3. Ten thousand messages in B's history, then B again.
        e = b.env()
        res = subprocess.run(["bash", run.with_keyring, writer, "bartek", "ala", "10000"], env=e,
                             capture_output=True, text=True, timeout=300)
        if res.returncode != 0:
            raise e2e.Failure(f"history writer: {res.stderr}")
        size = os.path.getsize(os.path.join(b.data_folder(), "history-bartek.bin"))
        figures["history file, 10,000 messages (KB)"] = f"{size / 1024:.0f}"
        b.start()
        t0 = b.exec_time
        figures["start to first frame (window mapped), 10,000 messages (s)"] = f"{b.mapped_time - t0:.2f}"
        e2e.wait_for("B resumed", lambda: e2e.signed_in(b.shot()), timeout=120, interval=0.05)
        e2e.wait_for("B's list row", lambda: e2e.first_contact_row(b.shot()), timeout=120, interval=0.05)
        figures["start to signed in with the history read (s)"] = f"{time.monotonic() - t0:.2f}"
        time.sleep(2)
        figures["window B resident memory, 10,000 messages loaded (MB)"] = rss_text(b.pid)
        run.open_first_conversation(b, "ten-thousand")
        b.settled("B's long conversation")
        loaded = rss_kb(b.pid)
        figures["window B resident memory, 10,000-message conversation open (MB)"] = rss_text(b.pid)
        run.save(b.shot(), "B-ten-thousand")

        # The empty window beside it.
        p = subprocess.Popen([empty], env=run.display.env(), start_new_session=True)
        try:
            e2e.wait_for("the empty window", lambda: run.display.xdo(
                "search", "--all", "--onlyvisible", "--pid", p.pid, "--name", ".*", check=False).split(), timeout=60)
            time.sleep(2)
            base = rss_kb(p.pid)
            base_text = rss_text(p.pid)
        finally:
            p.terminate()
            p.wait(20)
        figures["empty GLFW + ImGui window resident memory (MB)"] = base_text
        figures["messenger adds with 10,000 messages open (MB)"] = f"{(loaded - base) / 1024:.1f}"
        b.close()
        figures["server resident memory after the run (MB)"] = f"{rss_kb(run.server.pid) / 1024:.1f}"
    except e2e.Failure as ex:
        e2e.log(f"FAILED: {ex}")
        return 1
    finally:
        run.cleanup()
    width = max(map(len, figures))
    for k, v in figures.items():
        print(f"{k:<{width}}  {v}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
