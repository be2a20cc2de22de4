#!/usr/bin/env python3
"""Shows, under wine, what a program opens while it makes a TLS request: no openssl.cnf anywhere,
and no DLL looked for in the executable's own folder, where a planted one would be taken.

    loading_test.py --wine WINE EXE

EXE is a build of the program whose updater takes its feed and trusted roots from the environment
(kestrova-voicebot-feed-test). It runs `serve` with wine's file and loader traces on, against a
loopback HTTPS server on 127.0.0.1 with a certificate made here for the run, until its release
check has asked for the feed over TLS (at most 60 s); then the trace is read.
"""
import argparse
import http.server
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

LIMIT_SECONDS = 60
# What the loader looks for before the program's first instruction, where nothing of the program
# can have a say: its start-up imports (as StartupImportsWindowsTest holds them), kernel32's own
# kernelbase, and mscoree.dll, wine's check of every image for .NET. On Windows the first three are
# known DLLs, always taken from System32. Every DLL loaded after that (the delay-loaded ones and all
# they load) must be looked for in System32 only.
LOADED_BEFORE_THE_PROGRAM = {"kernel32.dll", "kernelbase.dll", "msvcrt.dll", "mscoree.dll"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class FeedServer(http.server.ThreadingHTTPServer):
    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0), FeedHandler)
        self.asked = threading.Event()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
        self.socket = context.wrap_socket(self.socket, server_side=True)


class FeedHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the name http.server calls)
        self.server.asked.set()  # Reached through a TLS session the program accepted.
        self.send_error(404)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("exe")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem")],
                       check=True, capture_output=True)
        server = FeedServer(folder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        environment = dict(os.environ, WINEDEBUG="+loaddll,+file",
                           KESTROVA_TEST_FEED_URL=f"https://127.0.0.1:{server.server_address[1]}/feed.json",
                           KESTROVA_TEST_TRUSTED_ROOTS=windows_path(os.path.join(folder, "cert.pem")))
        trace_file = os.path.join(folder, "trace.txt")
        with open(trace_file, "wb") as trace:
            program = subprocess.Popen([args.wine, args.exe, "serve"], env=environment, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=trace)
            asked = server.asked.wait(LIMIT_SECONDS)
            program.send_signal(signal.SIGINT)  # Ctrl+C: serve ends.
            try:
                program.wait(15)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait(15)
        server.shutdown()
        with open(trace_file, encoding="utf-8", errors="replace") as trace:
            text = trace.read().replace("\\\\", "\\").lower()
    faults = []
    if not asked:
        faults.append(f"the program made no TLS request within {LIMIT_SECONDS} s")
    if not re.search(r'loaded l"c:\\windows\\system32\\ws2_32.dll"', text):
        faults.append("the trace shows no load of ws2_32.dll from System32: it cannot be read as expected")
    folder_of_exe = re.escape(windows_path(os.path.dirname(args.exe)).lower() + "\\")
    planted = sorted(set(re.findall(folder_of_exe + r'([^\\"\s]+\.dll)', text)) - LOADED_BEFORE_THE_PROGRAM)
    if planted:
        faults.append("DLLs looked for beside the executable: " + ", ".join(planted))
    if "openssl.cnf" in text:
        line = next(line for line in text.splitlines() if "openssl.cnf" in line)
        faults.append("openssl.cnf was looked for: " + line.strip()[:300])
    for fault in faults:
        print(f"{args.exe}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
