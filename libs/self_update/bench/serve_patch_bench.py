#!/usr/bin/env python3
"""One update of the real program by patch, paired with one by the whole file.

The shipped executable (built by the caller as a publisher builds it, as for serve_update_bench.py)
is installed fresh for every run and runs `serve`; its feed offers the release once with a patch
from the installed file and once without one. Each run is timed from the moment the feed's answer
has been sent to the success line, from a flushed disk after --settle seconds; the rounds take the
two modes in turn, the other way round every other round. Each run's steal time is shown beside
it. The bytes on the wire are the bodies the update fetches: the patch, or the whole release (the
test server sends them uncompressed). Every run checks that the installed file is then the release,
byte for byte, and that nothing was printed on standard error, so a patch run that fell back to
the whole file fails.

Usage: serve_patch_bench.py --voicebot EXE --release FILE --patch-entry FILE --feed-port PORT
       --release-url URL --key KEY_FILE --release-tool EXE --work DIR [--rounds N] [--settle S]
"""
import argparse
import filecmp
import json
import os
import statistics
import subprocess
import threading
import time

from serve_update_bench import FeedServer, cpu_times, flush_disk, fresh_install, run_serve, steal_share

MODES = ["whole file", "patch"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voicebot", required=True, help="the shipped executable, as installed before the update")
    parser.add_argument("--release", required=True, help="the new release, as the test server holds it")
    parser.add_argument("--patch-entry", required=True, help="the patch's entry, as kestrova-release patch printed it")
    parser.add_argument("--feed-port", type=int, required=True)
    parser.add_argument("--release-url", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--release-tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds between a flush and its run")
    args = parser.parse_args()
    feed_server = FeedServer(args.feed_port)
    threading.Thread(target=feed_server.serve_forever, daemon=True).start()

    # The release keeps the installed build's version in its file; it is offered as a newer one.
    record = [args.release_tool, "record", "--key", args.key, "--version", "99.0.0", "--no-version-check",
              "--url", args.release_url]
    feeds = {}
    for mode, extra in zip(MODES, [[], ["--patch", args.patch_entry]]):
        made = subprocess.run(record + extra + [args.release], check=True, capture_output=True).stdout
        feeds[mode] = subprocess.run([args.release_tool, "feed", "--key", args.key, "-"], input=made, check=True,
                                     capture_output=True).stdout
    with open(args.patch_entry) as entry:
        patch_bytes = int(json.load(entry)["size"])
    release_bytes = os.path.getsize(args.release)
    wire = {"whole file": release_bytes, "patch": patch_bytes}

    install = os.path.join(args.work, "install")
    times = {mode: [] for mode in MODES}
    steal = {mode: [] for mode in MODES}
    for round_number in range(1, args.rounds + 1):
        for mode in MODES if round_number % 2 else reversed(MODES):
            executable = fresh_install(install, args.voicebot)
            flush_disk(args.release)
            time.sleep(args.settle)
            before = cpu_times()
            seconds, _, _, _ = run_serve(feed_server, executable, feeds[mode], release_bytes)
            steal[mode].append(steal_share(before, cpu_times()))
            times[mode].append(seconds)
            if not filecmp.cmp(executable, args.release, shallow=False):
                raise RuntimeError(f"{mode}: the installed file is not the release")
        print(f"round {round_number:2}: " + ", ".join(
            f"{mode} {times[mode][-1] * 1000:5.0f} ms (steal {steal[mode][-1] * 100:4.1f} %)" for mode in MODES),
            flush=True)

    print(f"\nUpdate of {release_bytes:,} bytes by a one-function change, {args.rounds} interleaved rounds "
          f"(feed answer to success line, each run from a flushed disk):")
    for mode in MODES:
        print(f"  {mode:<10} {wire[mode]:>12,} bytes on the wire  median {statistics.median(times[mode]) * 1000:5.0f} ms"
              f"  ({100.0 * wire[mode] / release_bytes:.3f} % of the file)")
        print(f"             ms: {' '.join(f'{x * 1000:.0f}' for x in times[mode])}")
    print("check: patch at most 2 % of the file:", "passed" if patch_bytes * 50 <= release_bytes else "FAILED")


if __name__ == "__main__":
    main()
