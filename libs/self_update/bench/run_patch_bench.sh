#!/usr/bin/env bash
# Bytes on the wire and time of one update by patch against one by the whole file, through the
# program as shipped: the executable built as a publisher builds it (BUILD_DIR/shipped, configured
# with a loopback feed address and a signing key made for this run, as run_update_bench.sh does),
# running `serve` and offered the new release by its feed (serve_patch_bench.py: ROUNDS interleaved
# rounds, default 11, each run from a flushed disk, every run's figure and steal time shown, then
# vmstat's steal over the whole). The new release differs from the installed one by a one-function
# change (deepfake_verdict compares with >= instead of >), built by rebuilding the shipped tree with
# the change in place; the source file is put back afterwards. On loopback the whole file costs next
# to nothing to send: the time shows what the patch costs on the machine (digest of the installed
# file, decoding), not what it saves on a real network.
# With WINDOWS_BUILD set to the Windows cross build's folder (scripts/windows.sh), the same change is
# also made to its kestrova-voicebot.exe and the patch's size printed (bytes only: no update runs).
# Usage: run_patch_bench.sh BUILD_DIR   (the test build: its release tool and test server are used)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
bench_dir=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
rounds=${ROUNDS:-11}
bin="$build/bin"
shipped="$build/shipped"
changed="$source_dir/libs/telecom_sip_engine/src/telecom_bot/deepfake_shield.cpp"
for tool in python3 cmake vmstat; do
  command -v "$tool" > /dev/null || { echo "run_patch_bench.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  if [[ -f $work/changed.orig ]]; then
    cp "$work/changed.orig" "$changed"
    [[ -z ${WINDOWS_BUILD:-} ]] || cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$bench_dir/bench_common.sh"

# The one-function change, in place until put back.
change_code() {
  sed -i 's/DEEPFAKE_ENTROPY_THRESHOLD > entropy/DEEPFAKE_ENTROPY_THRESHOLD >= entropy/' "$changed"
  ! cmp -s "$changed" "$work/changed.orig" || { echo "run_patch_bench.sh: the code change did not apply" >&2; exit 1; }
}

cmake --build "$build" --target kestrova-release kestrova-test-server > /dev/null
release_tool="$bin/kestrova-release"
key=$("$release_tool" keygen --out "$work/bench.key")
feed_port=$(free_port)
configure_shipped "$source_dir" "$shipped" "$feed_port" "$key"
cp "$changed" "$work/changed.orig"
build_shipped "$shipped"
cp "$shipped/bin/kestrova-voicebot" "$work/old"
change_code
build_shipped "$shipped"
mkdir -p "$work/root"
cp "$shipped/bin/kestrova-voicebot" "$work/root/release"
if [[ -n ${WINDOWS_BUILD:-} ]]; then
  cp "$work/changed.orig" "$changed"
  cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null
  cp "$WINDOWS_BUILD/bin/kestrova-voicebot.exe" "$work/old.exe"
  change_code
  cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null
  cp "$WINDOWS_BUILD/bin/kestrova-voicebot.exe" "$work/new.exe"
fi
cp "$work/changed.orig" "$changed"
cmp -s "$work/old" "$work/root/release" && { echo "run_patch_bench.sh: the two builds are the same" >&2; exit 1; }

start_server releases "$work/root"
url="http://127.0.0.1:$port"
"$release_tool" patch --from "$work/old" --url "$url/release.patch" --out "$work/root/release.patch" \
  "$work/root/release" > "$work/entry.json"

start_vmstat
mkdir -p "$work/serve"
python3 "$bench_dir/serve_patch_bench.py" --voicebot "$work/old" --release "$work/root/release" \
  --patch-entry "$work/entry.json" --feed-port "$feed_port" --release-url "$url/release" --key "$work/bench.key" \
  --release-tool "$release_tool" --work "$work/serve" --rounds "$rounds"
stop_vmstat "the rounds"

if [[ -n ${WINDOWS_BUILD:-} ]]; then
  "$release_tool" patch --from "$work/old.exe" --url "$url/release.exe.patch" --out "$work/release.exe.patch" \
    "$work/new.exe" > /dev/null
  python3 - "$(stat -c %s "$work/new.exe")" "$(stat -c %s "$work/release.exe.patch")" <<'PYTHON'
import sys
full, patch = int(sys.argv[1]), int(sys.argv[2])
print(f"Windows kestrova-voicebot.exe of {full:,} bytes: a patch of {patch:,} bytes ({100.0 * patch / full:.3f} % of the file)")
print("check: patch at most 2 % of the file:", "passed" if patch * 50 <= full else "FAILED")
PYTHON
fi
