#!/usr/bin/env bash
# Times a 150 MiB release over loopback from request to completed swap against the same work done by
# standard tools (curl, openssl dgst, sync), interleaved in rounds, and reports peak memory over the
# idle footprint. Usage: run_update_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-5}
bin="$build/bin"
work=$(mktemp -d)
server_pid=
holder_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
head -c $((150 * 1024 * 1024)) /dev/urandom > "$work/root/release"
"$bin/kestrova-release" keygen --out "$work/bench.key" > "$work/public_key"
key=$(cat "$work/public_key")
# The server runs until its standard input ends: hold a pipe open for it.
mkfifo "$work/server.in"
sleep 100000 > "$work/server.in" &
holder_pid=$!
"$bin/kestrova-test-server" --root "$work/root" < "$work/server.in" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
url="http://127.0.0.1:$port/release"
"$bin/kestrova-release" record --key "$work/bench.key" --version 0.2.0 --url "$url" "$work/root/release" > "$work/record.json"
sha=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sha256"])' "$work/record.json")
sig=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["signature_hex"])' "$work/record.json")
echo old > "$work/target"; chmod 755 "$work/target"

updater="$bin/self_update_update_once $url $sha $sig $key $work/target"
tools="curl -s -o $work/tools_copy $url && openssl dgst -sha256 $work/tools_copy && sync $work/tools_copy"
for round in $(seq "$rounds"); do
  hyperfine --style none --warmup 1 --runs 3 --export-json "$work/round$round.json" \
    -n updater "$updater" -n tools "$tools" > /dev/null
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ratios, ours, theirs = [], [], []
for r in range(1, rounds + 1):
    results = {x["command"]: x for x in json.load(open(f"{work}/round{r}.json"))["results"]}
    a, b = statistics.median(results["updater"]["times"]), statistics.median(results["tools"]["times"])
    ours.append(a); theirs.append(b); ratios.append(a / b)
print(f"updater median {statistics.median(ours)*1000:.0f} ms, tools median {statistics.median(theirs)*1000:.0f} ms, "
      f"median ratio {statistics.median(ratios):.3f} (rounds: {', '.join(f'{x:.3f}' for x in ratios)})")
PY
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/{gsub(/ /,"",$2); print $2}'; }
idle=$(peak "$bin/self_update_update_once" --idle)
busy=$(peak $updater)
python3 -c "
idle, busy = $idle, $busy
release = 150 * 1024
print(f'peak RSS {busy} KiB, idle {idle} KiB, over idle {busy - idle} KiB = {(busy - idle) / release:.3f} x the release size')"
