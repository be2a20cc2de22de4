#!/usr/bin/env python3
"""One update of the real program, paired with the same work done by standard tools.

A copy of the shipped executable (built by the caller as a publisher builds it: its feed address is
this script's feed server on loopback, its signing key one made for this run) runs `serve`; the
feed offers it a release that the test server holds, and the update is timed from the moment the
feed's answer has been sent to the moment the success line arrives on the program's standard
output. The other side of each pair is `curl -s -o F URL && openssl dgst -sha256 F && sync F` for
the same file from the same server, timed as a whole. Every run starts from a flushed disk: sync,
then the page cache dropped when /proc/sys/vm/drop_caches may be written (the report says whether
it could). Rounds are interleaved by size, and every other round takes the two sides the other way
round. Each run's steal time (share of the machine's processor time taken by the host, from
/proc/stat) is reported beside it.

Each run starts a few seconds (--settle) after the flush: a virtual machine hands memory it has
freed back to its host after about two seconds (free page reporting), and a first write to such
memory costs far more than to memory still backed. An update is a rare event in a `serve`'s life, so
its release lands in memory of that kind; without the pause every run would find the memory the
run before it freed still backed, which hides that cost (it showed as a fast first half of a
series that every run without the pause took for its own).

Memory: the peak resident memory of the updating process (VmHWM at the success line) above the
resident memory of an idle `serve` (VmRSS once its release check has found no release), as a
multiple of the release size.

Usage: serve_update_bench.py --voicebot EXE --feed-port PORT --release-port PORT --root DIR
       --key KEY_FILE --release-tool EXE --work DIR [--rounds N] [--sizes "16 150"] [--settle S]
       [--json FILE] [--smaps DIR]
The executable must have been built with the feed address http://127.0.0.1:PORT/feed and the public
key of KEY_FILE; the test server at --release-port serves DIR.
"""
import argparse
import http.server
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import threading
import time

SUCCESS = "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: "
LINES = ["[OTA UPDATER] New version available: v",
         "[OTA UPDATER] Securely downloading update binary v",
         "[OTA UPDATER] SHA-256 integrity verified successfully for v",
         SUCCESS]
RUN_TIMEOUT_S = 60.0
IDLE_SETTLE_S = 0.5  # After the idle process's feed answer: its check has ended by then.


class FeedServer(http.server.ThreadingHTTPServer):
    """Answers GET /feed with the feed set last, and notes when each answer has been sent."""

    daemon_threads = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), FeedHandler)
        self.feed = b""
        self.answered = []  # time.monotonic() after each answer's last byte was handed to the system.
        self.lock = threading.Lock()


class FeedHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the base class's name)
        body = self.server.feed if self.path == "/feed" else b""
        self.send_response(200 if self.path == "/feed" else 404)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        with self.server.lock:
            self.server.answered.append(time.monotonic())

    def log_message(self, *args):
        pass


def cpu_times():
    with open("/proc/stat") as stat:
        fields = [int(x) for x in stat.readline().split()[1:]]
    return sum(fields[:8]), fields[7]  # All but guest time (counted in user already), and steal.


def steal_share(before, after):
    total = after[0] - before[0]
    return (after[1] - before[1]) / total if total > 0 else 0.0


def flush_disk(release):
    """Syncs, then drops the page cache where allowed; true when it was dropped. Then reads what
    stands for the far side and the programs back in: the release the server sends (a real
    server's copy would be in its memory), and curl's and openssl's files, as serve's libraries are
    loaded by its release check before its update is timed. Both sides write to a cold disk."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as drop:
            drop.write("3\n")
        dropped = True
    except OSError:
        dropped = False
    with open(release, "rb") as source:
        while source.read(1 << 20):
            pass
    subprocess.run(["bash", "-c", "curl --version && openssl version"], check=True, stdout=subprocess.DEVNULL)
    return dropped


def status_kib(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class Serve:
    """One `serve` process of a fresh install, its lines read as they arrive."""

    def __init__(self, executable):
        self.process = subprocess.Popen([executable, "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        self.lines, self.errors, self.pending = [], [], b""

    def wait_for(self, prefix, deadline):
        """Reads lines until one starts with `prefix`; its arrival time, or None at the deadline."""
        for line, _ in self.lines:
            if line.startswith(prefix):
                return _
        out, err = self.process.stdout.fileno(), self.process.stderr.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([out, err], [], [], max(0.0, deadline - time.monotonic()))
            now = time.monotonic()
            for fd in ready:
                data = os.read(fd, 65536)
                if fd == err:
                    self.errors.append(data.decode(errors="replace"))
                    continue
                if not data:
                    return None
                self.pending += data
                while b"\n" in self.pending:
                    raw, self.pending = self.pending.split(b"\n", 1)
                    line = raw.decode(errors="replace")
                    self.lines.append((line, now))
                    if line.startswith(prefix):
                        return now
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


def fresh_install(install, shipped):
    """The shipped executable alone in its folder, as a user has it before the update."""
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    target = os.path.join(install, "kestrova-voicebot")
    shutil.copy2(shipped, target)
    return target


def save_smaps(pid, smaps):
    """Keeps the process's memory map with each mapping's resident size, when asked (--smaps)."""
    if smaps:
        with open(f"/proc/{pid}/smaps") as source, open(smaps, "w") as out:
            out.write(source.read())


def run_serve(feed_server, executable, feed, release_size, smaps=None):
    """One update; returns (seconds from feed answer to success line, VmHWM KiB, VmRSS KiB, seconds
    from the feed answer to each of the update's lines)."""
    with feed_server.lock:
        feed_server.feed = feed
        answered_before = len(feed_server.answered)
    serve = Serve(executable)
    try:
        success = serve.wait_for(SUCCESS, time.monotonic() + RUN_TIMEOUT_S)
        if success is None:
            raise RuntimeError("serve gave no success line: " + "".join(serve.errors) +
                               " | ".join(line for line, _ in serve.lines))
        peak, resident = status_kib(serve.process.pid, "VmHWM"), status_kib(serve.process.pid, "VmRSS")
        save_smaps(serve.process.pid, smaps)
        with feed_server.lock:
            answers = feed_server.answered[answered_before:]
        if len(answers) != 1:
            raise RuntimeError(f"expected one feed answer during the run, got {len(answers)}")
        if serve.errors:  # A patch that fell back to the whole file says so there, for one.
            raise RuntimeError("serve printed on standard error: " + "".join(serve.errors))
        printed = [line for line, _ in serve.lines if line.startswith("[OTA ")]
        if len(printed) != len(LINES) or not all(line.startswith(p) for line, p in zip(printed, LINES)):
            raise RuntimeError("the update's lines differ: " + " | ".join(printed))
        if os.path.getsize(executable) != release_size:
            raise RuntimeError("the executable was not replaced by the release")
        phases = [next(at for line, at in serve.lines if line.startswith(p)) - answers[0] for p in LINES]
        return success - answers[0], peak, resident, phases
    finally:
        serve.stop()


def run_idle(feed_server, executable, feed, smaps=None):
    """VmRSS KiB of a `serve` whose release check found no release."""
    with feed_server.lock:
        feed_server.feed = feed
        answered_before = len(feed_server.answered)
    serve = Serve(executable)
    try:
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while time.monotonic() < deadline:
            with feed_server.lock:
                if len(feed_server.answered) > answered_before:
                    break
            time.sleep(0.01)
        time.sleep(IDLE_SETTLE_S)
        if serve.process.poll() is not None:
            raise RuntimeError("the idle serve ended: " + serve.process.stderr.read().decode(errors="replace"))
        save_smaps(serve.process.pid, smaps)
        return status_kib(serve.process.pid, "VmRSS")
    finally:
        serve.stop()


def run_tools(command):
    start = time.monotonic()
    subprocess.run(["bash", "-c", command], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voicebot", required=True)
    parser.add_argument("--feed-port", type=int, required=True)
    parser.add_argument("--release-port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--release-tool", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--sizes", default="16 150")
    parser.add_argument("--work", required=True)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds between a flush and its run")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--smaps", help="keep each process's /proc/PID/smaps in this folder (idle-N, SIZE-ROUND)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split()]
    feed_server = FeedServer(args.feed_port)  # The port the executable's feed address names.
    threading.Thread(target=feed_server.serve_forever, daemon=True).start()

    tool = args.release_tool
    none_feed = subprocess.run([tool, "feed", "--key", args.key, "--none"], check=True,
                               capture_output=True).stdout
    feeds, tools = {}, {}
    for size in sizes:
        release = os.path.join(args.root, f"release{size}")
        url = f"http://127.0.0.1:{args.release_port}/release{size}"
        record = subprocess.run([tool, "record", "--key", args.key, "--version", "99.0.0", "--no-version-check", "--url", url, release],
                                check=True, capture_output=True).stdout
        feeds[size] = subprocess.run([tool, "feed", "--key", args.key, "-"], input=record, check=True,
                                     capture_output=True).stdout
        out = os.path.join(args.work, f"tools-{size}")
        tools[size] = f"curl -s -o {out} {url} && openssl dgst -sha256 {out} && sync {out}"  # Removed before each run.

    install = os.path.join(args.work, "install")
    dropped = True
    idle = []
    def smaps(name):
        return os.path.join(args.smaps, name) if args.smaps else None

    for n in range(5):
        executable = fresh_install(install, args.voicebot)
        dropped &= flush_disk(os.path.join(args.root, f"release{sizes[0]}"))
        time.sleep(args.settle)
        idle.append(run_idle(feed_server, executable, none_feed, smaps(f"idle-{n}")))
    idle_kib = statistics.median(idle)

    results = {size: {"serve": [], "tools": [], "serve_steal": [], "tools_steal": [], "peak_kib": [], "phases": []}
               for size in sizes}
    for round_number in range(1, args.rounds + 1):
        for size in sizes:
            sides = ["serve", "tools"] if round_number % 2 else ["tools", "serve"]
            for side in sides:
                executable = fresh_install(install, args.voicebot)
                if os.path.exists(os.path.join(args.work, f"tools-{size}")):
                    os.remove(os.path.join(args.work, f"tools-{size}"))
                dropped &= flush_disk(os.path.join(args.root, f"release{size}"))
                time.sleep(args.settle)
                before = cpu_times()
                if side == "serve":
                    seconds, peak, _, phases = run_serve(feed_server, executable, feeds[size], size << 20,
                                                    smaps(f"{size}-{round_number}"))
                    results[size]["peak_kib"].append(peak)
                    results[size]["phases"].append(phases)
                else:
                    seconds = run_tools(tools[size])
                results[size][side].append(seconds)
                results[size][side + "_steal"].append(steal_share(before, cpu_times()))
            r = results[size]
            print(f"round {round_number:2} {size:4} MiB: serve {r['serve'][-1] * 1000:6.0f} ms "
                  f"(steal {r['serve_steal'][-1] * 100:4.1f} %), tools {r['tools'][-1] * 1000:6.0f} ms "
                  f"(steal {r['tools_steal'][-1] * 100:4.1f} %), ratio {r['serve'][-1] / r['tools'][-1]:.2f}",
                  flush=True)

    print(f"\n{args.rounds} interleaved rounds; every run from a flushed disk "
          + ("(synced, page cache dropped)" if dropped else "(synced; the page cache could NOT be dropped)")
          + f" and {args.settle:g} s of settling"
          + f"; idle serve resident {idle_kib:.0f} KiB (median of {len(idle)})")
    print(f"{'size':>8} {'serve ms':>9} {'tools ms':>9} {'ratio':>6} {'2nd slowest':>12} "
          f"{'steal %':>8}  peak over idle")
    summary = {}
    for size in sizes:
        r = results[size]
        ratios = [a / b for a, b in zip(r["serve"], r["tools"])]
        second_slowest = sorted(ratios)[-2] if len(ratios) > 1 else ratios[-1]
        over = statistics.median(r["peak_kib"]) - idle_kib
        steal = statistics.mean(r["serve_steal"] + r["tools_steal"]) * 100
        print(f"{size:>4} MiB {statistics.median(r['serve']) * 1000:>9.0f} {statistics.median(r['tools']) * 1000:>9.0f} "
              f"{statistics.median(ratios):>6.3f} {second_slowest:>12.3f} {steal:>8.1f}  "
              f"{over:.0f} KiB = {over / (size * 1024):.3f} x")
        print(f"         per-round ratios: {' '.join(f'{x:.2f}' for x in ratios)}")
        print(f"         serve ms: {' '.join(f'{x * 1000:.0f}' for x in r['serve'])}")
        print(f"         tools ms: {' '.join(f'{x * 1000:.0f}' for x in r['tools'])}")
        # Where serve's time goes: the median moment of each line, from the feed's answer.
        print("         serve's lines, median ms after the feed's answer: " + ", ".join(
            f"{name} {statistics.median(p[i] for p in r['phases']) * 1000:.0f}"
            for i, name in enumerate(["offer", "download", "verified", "swapped"])))
        summary[size] = dict(r, ratios=ratios, idle_kib=idle_kib)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"dropped_caches": dropped, "idle_kib": idle, "sizes": summary}, out, indent=1)


if __name__ == "__main__":
    main()
