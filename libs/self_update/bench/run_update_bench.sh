#!/usr/bin/env bash
# Whole-process cost of one update against the same work done by standard tools (curl -s -o F URL
# && openssl dgst -sha256 F && sync F), over loopback, in two parts.
#
# First the real program (serve_update_bench.py): a copy of the shipped executable, built as a
# publisher builds it (a second build tree, BUILD_DIR/shipped, configured with a loopback feed
# address and a signing key made for this run), runs `serve` and is offered the release by its
# feed; timed from the feed's answer to the success line, paired with the tools, SERVE_ROUNDS
# interleaved rounds at each of SERVE_SIZES, every run from a flushed disk. Prints every round, the
# medians, the ratios, each run's steal time and the peak memory above an idle `serve`; `vmstat 1`
# runs beside it and its steal (st) and run queue (r) are summed up after it.
#
# Then the harness (self_update_update_once, the update steps alone with a runtime of 2 workers) as
# a second row, unless HARNESS=0: over loopback HTTP and HTTPS from one test server per transport,
# for releases of several sizes. Each round runs every pair once under hyperfine (updater runs,
# then tools runs, the other way round in even rounds), so
# that machine noise hits both alike; rounds are interleaved across sizes and transports. Prints per
# pair the median of the per-round medians for each side and the median of the per-round ratios.
# Every timed run is a whole update: hyperfine's prepare step puts back the small old executable
# and removes the backup and the tools' file, then flushes, so that neither side finds the release
# already in place nor frees a large file of the run before it.
# Then the memory an update adds, as a multiple of the release size: peak resident memory (GNU
# time) of an update above the resident memory of the idle process, and the anonymous (the release buffer and the
# rest) and file-backed (library code, shared and reclaimable) parts of the resident memory at the
# update's end, when the release is still held. In `serve` every download follows a release check
# made by the same process with the same client, so both the idle and the updating process first
# check a signed feed over the same transport: what is measured is what the update adds, not what
# the check costs already (the network libraries' pages, the first TLS set-up, the signature
# check's code).
# Usage: run_update_bench.sh BUILD_DIR [ROUNDS]   (ROUNDS: the harness's, default 7)
# Environment: SERVE_ROUNDS (default 11), SERVE_SIZES (MiB, default "16 150"), SERVE=0 (skip the first
# part), SERVE_SMAPS (a folder: each serve's memory map is kept there, to see what its memory holds),
# HARNESS=0 (skip the second), KESTROVA_JOBS (compile jobs for the shipped build, default 4),
# SIZES (MiB, default "1 16 150"), TRANSPORTS (default "http https"), RUNS (hyperfine
# runs per side and round, default 3), UPDATER_FLAGS (passed to self_update_update_once), VARIANT_FLAGS
# (when set, a second updater with these flags runs in the same rounds and gets rows of its own).
set -euo pipefail
build=${1:?build directory}
rounds=${2:-7}
sizes=${SIZES:-1 16 150}
transports=${TRANSPORTS:-http https}
runs=${RUNS:-3}
updater_flags=${UPDATER_FLAGS:-}
variant_flags=${VARIANT_FLAGS:-}
serve_rounds=${SERVE_ROUNDS:-11}
serve_sizes=${SERVE_SIZES:-16 150}
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
bench_dir=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin"
for tool in hyperfine curl openssl /usr/bin/time python3 cmake vmstat; do
  command -v "$tool" > /dev/null || { echo "run_update_bench.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$bench_dir/bench_common.sh"

mkdir -p "$work/root"
# Each release begins as an executable of ours does (the record is refused otherwise), random after.
for size in $(printf '%s\n' $sizes $serve_sizes | sort -nu); do
  python3 -c 'import os, sys
head = open(sys.argv[1], "rb").read()[: int(sys.argv[2])]
with open(sys.argv[3], "wb") as out:
    out.write(head + os.urandom(int(sys.argv[2]) - len(head)))' "$bin/kestrova-voicebot" $((size * 1024 * 1024)) "$work/root/release$size"
done
"$bin/kestrova-release" keygen --out "$work/bench.key" > "$work/public_key"
"$bin/kestrova-release" feed --key "$work/bench.key" --none > "$work/root/feed"  # The memory runs' release check.
key=$(cat "$work/public_key")
declare -A ports
start_server http "$work/root"
ports[http]=$port
start_server https "$work/root" --https "$work/certs"
ports[https]=$port
ca="$work/certs/ca.pem"

if [[ ${SERVE:-1} != 0 ]]; then
  # The feed's port is named in the executable: taken free now, served by the driver.
  feed_port=$(free_port)
  shipped="$build/shipped"
  configure_shipped "$source_dir" "$shipped" "$feed_port" "$key"
  build_shipped "$shipped"
  start_vmstat
  mkdir -p "$work/serve"
  python3 "$bench_dir/serve_update_bench.py" --voicebot "$shipped/bin/kestrova-voicebot" --feed-port "$feed_port" \
    --release-port "${ports[http]}" --root "$work/root" --key "$work/bench.key" --release-tool "$bin/kestrova-release" \
    --rounds "$serve_rounds" --sizes "$serve_sizes" --work "$work/serve" ${SERVE_SMAPS:+--smaps "$SERVE_SMAPS"}
  stop_vmstat "the serve rounds"
fi
[[ ${HARNESS:-1} == 0 ]] && exit 0

# The command that puts an old executable of four bytes at $1, with no backup beside it.
fresh() { echo "rm -f $1 $1.old && echo old > $1 && chmod 755 $1 && sync"; }
declare -A updater variant tools fresh_updater fresh_variant fresh_tools warm
for transport in $transports; do
  for size in $sizes; do
    pair=$transport-$size
    url="$transport://127.0.0.1:${ports[$transport]}/release$size"
    "$bin/kestrova-release" record --key "$work/bench.key" --version 0.2.0 --no-version-check --url "$url" \
      "$work/root/release$size" \
      > "$work/record-$pair.json"
    read -r sha sig < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["sha256"], r["signature_hex"])' \
      "$work/record-$pair.json")
    fresh_updater[$pair]=$(fresh "$work/target-$pair")
    fresh_variant[$pair]=$(fresh "$work/variant-$pair")
    fresh_tools[$pair]="rm -f $work/tools-$pair && sync"
    ca_flags=""
    [[ $transport == https ]] && ca_flags="--cacert $ca"
    updater[$pair]="$bin/self_update_update_once --ca $ca $updater_flags $url $sha $sig $key $work/target-$pair"
    variant[$pair]="$bin/self_update_update_once --ca $ca $variant_flags $url $sha $sig $key $work/variant-$pair"
    warm[$transport]="--warm $transport://127.0.0.1:${ports[$transport]}/feed"
    tools[$pair]="curl -s $ca_flags -o $work/tools-$pair $url && openssl dgst -sha256 $work/tools-$pair && sync $work/tools-$pair"
    # Both commands must work before anything is timed.
    bash -c "${fresh_updater[$pair]}"
    ${updater[$pair]} || { echo "run_update_bench.sh: the update of $pair failed" >&2; exit 1; }
    bash -c "${tools[$pair]}" > /dev/null
  done
done

for round in $(seq "$rounds"); do
  for size in $sizes; do
    for transport in $transports; do
      pair=$transport-$size
      # hyperfine runs one command's runs back to back, and a run finds the memory the one before it
      # freed still warm: every other round takes the commands in the opposite order.
      names=(updater tools)
      [[ -n $variant_flags ]] && names+=(variant)
      ((round % 2 == 0)) && names=($(printf '%s\n' "${names[@]}" | tac))
      commands=()
      prepares=()
      for name in "${names[@]}"; do
        case $name in
          updater) commands+=(-n updater "${updater[$pair]}"); prepares+=(--prepare "${fresh_updater[$pair]}") ;;
          tools) commands+=(-n tools "${tools[$pair]}"); prepares+=(--prepare "${fresh_tools[$pair]}") ;;
          variant) commands+=(-n variant "${variant[$pair]}"); prepares+=(--prepare "${fresh_variant[$pair]}") ;;
        esac
      done
      # One prepare per command, in the commands' order.
      hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$pair-round$round.json" "${prepares[@]}" \
        "${commands[@]}" > /dev/null 2>&1
    done
  done
done

peak() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -n 1; }  # Peak resident memory, KiB.
# Anonymous and file-backed resident memory, KiB, as the process reports them at its end (the
# release is still held then).
resident() { KESTROVA_BENCH_PHASES=1 "$@" 2>&1 > /dev/null | awk '/^RssAnon/{a=$2} /^RssFile/{f=$2} END{print a, f}'; }
# The memory runs put the release check first: "updater --warm FEED_URL ...".
warmed() { local command=$1 transport=$2; echo "${command/ --ca / ${warm[$transport]} --ca }"; }
for transport in $transports; do
  idle="$bin/self_update_update_once ${warm[$transport]} --ca $ca --idle $key"
  for _ in 1 2 3 4 5; do resident $idle; done > "$work/idle-$transport.rss"
  for size in $sizes; do
    pair=$transport-$size
    for _ in 1 2 3 4 5; do bash -c "${fresh_updater[$pair]}"; peak $(warmed "${updater[$pair]}" $transport); done > "$work/$pair.kib"
    bash -c "${fresh_updater[$pair]}"
    resident $(warmed "${updater[$pair]}" $transport) > "$work/$pair.rss"
    if [[ -n $variant_flags ]]; then
      for _ in 1 2 3 4 5; do bash -c "${fresh_variant[$pair]}"; peak $(warmed "${variant[$pair]}" $transport); done > "$work/$pair-variant.kib"
      bash -c "${fresh_variant[$pair]}"
      resident $(warmed "${variant[$pair]}" $transport) > "$work/$pair-variant.rss"
    fi
  done
done

python3 - "$work" "$rounds" "$runs" "$sizes" "$transports" "$variant_flags" <<'PY'
import json, statistics, sys
work, rounds, runs, sizes, transports, variant = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(), sys.argv[5].split(), sys.argv[6]
def kib(name):
    return statistics.median(int(line) for line in open(f"{work}/{name}.kib"))
def rss(name):  # Median anonymous and file-backed KiB of the runs.
    runs = [[int(x) for x in line.split()] for line in open(f"{work}/{name}.rss")]
    return [statistics.median(run[i] for run in runs) for i in (0, 1)]
idle_rss = {t: rss(f"idle-{t}") for t in transports}
idle = {t: sum(idle_rss[t]) for t in transports}
print(f"{rounds} interleaved rounds of {runs} runs per side; idle resident after a release check "
      + ", ".join(f"{t} {idle[t]:.0f} KiB" for t in transports)
      + (f"; variant: the updater with {variant}" if variant else ""))
print(f"{'pair':<22} {'updater ms':>10} {'tools ms':>9} {'ratio':>6}  {'per-round ratios':<48} peak over idle"
      "                 (anon; file)")
for transport in transports:
    for size in sizes:
        pair = f"{transport}-{size}"
        for command, label, memory in [("updater", "", pair)] + ([("variant", " variant", f"{pair}-variant")] if variant else []):
            ours, theirs, ratios = [], [], []
            for r in range(1, rounds + 1):
                results = {x["command"]: x for x in json.load(open(f"{work}/{pair}-round{r}.json"))["results"]}
                a, b = statistics.median(results[command]["times"]), statistics.median(results["tools"]["times"])
                ours.append(a); theirs.append(b); ratios.append(a / b)
            over = kib(memory) - idle[transport]
            anon, file = rss(memory)
            idle_anon, idle_file = idle_rss[transport]
            release = int(size) * 1024
            name = f"{transport} {size} MiB{label}"
            print(f"{name:<22} {statistics.median(ours) * 1000:>10.0f} {statistics.median(theirs) * 1000:>9.0f} "
                  f"{statistics.median(ratios):>6.3f}  {' '.join(f'{x:.2f}' for x in ratios):<48} "
                  f"{over:.0f} KiB = {over / release:.3f} x  "
                  f"({(anon - idle_anon) / release:.3f} x; {file - idle_file:.0f} KiB)")
PY
