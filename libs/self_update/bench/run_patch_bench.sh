#!/usr/bin/env bash
# Bytes on the wire and time of one update by patch against one by the whole file, through the real
# program: the test build of the executable (kestrova-voicebot-feed-test, whose updater takes its
# feed address and signing key from the environment) runs `serve` against a loopback test server
# and updates itself, once offered a record with a patch from the installed file and once offered
# the same record without one. The new release differs from the installed one by a one-function
# change (deepfake_verdict compares with >= instead of >), built by rebuilding that target with the
# change in place; the source file and the build are put back afterwards.
# The time is from the offer's line to the swap's line, as the process prints them; the bytes are
# the body the update fetches (the patch file or the release file, served uncompressed; each run
# checks that the updated file is the release and that nothing was printed on standard error, so
# that a patch run that fell back to the whole file fails). Each mode runs RUNS times (default 5);
# the median is shown. On loopback the whole file costs next to nothing to send: the time shows
# what the patch costs on the machine (digest of the installed file, decoding), not what it saves
# on a real network.
# With WINDOWS_BUILD set to the Windows cross build's folder (scripts/windows.sh), the same change is
# also made to its kestrova-voicebot.exe and the patch's size printed (bytes only: no update runs).
# Usage: run_patch_bench.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(cd "${1:?build directory}" && pwd)
runs=${RUNS:-5}
bin="$build/bin"
program=kestrova-voicebot-feed-test
changed=libs/telecom_sip_engine/src/telecom_bot/deepfake_shield.cpp
for tool in python3 cmp; do
  command -v "$tool" > /dev/null || { echo "run_patch_bench.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  if [[ -f $work/changed.orig ]]; then
    cp "$work/changed.orig" "$changed"
    cmake --build "$build" --target "$program" > /dev/null 2>&1 || true
    [[ -z ${WINDOWS_BUILD:-} ]] || cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build" --target "$program" kestrova-release kestrova-test-server > /dev/null
cp "$bin/$program" "$work/old"
cp "$changed" "$work/changed.orig"
sed -i 's/DEEPFAKE_ENTROPY_THRESHOLD > entropy/DEEPFAKE_ENTROPY_THRESHOLD >= entropy/' "$changed"
cmp -s "$changed" "$work/changed.orig" && { echo "run_patch_bench.sh: the code change did not apply" >&2; exit 1; }
cmake --build "$build" --target "$program" > /dev/null
mkdir -p "$work/root"
cp "$bin/$program" "$work/root/release"
if [[ -n ${WINDOWS_BUILD:-} ]]; then
  cp "$work/changed.orig" "$changed"
  cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null
  cp "$WINDOWS_BUILD/bin/kestrova-voicebot.exe" "$work/old.exe"
  sed -i 's/DEEPFAKE_ENTROPY_THRESHOLD > entropy/DEEPFAKE_ENTROPY_THRESHOLD >= entropy/' "$changed"
  cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null
  cp "$WINDOWS_BUILD/bin/kestrova-voicebot.exe" "$work/new.exe"
  cp "$work/changed.orig" "$changed"
  cmake --build "$WINDOWS_BUILD" --target kestrova-voicebot > /dev/null
fi
cp "$work/changed.orig" "$changed"
cmake --build "$build" --target "$program" > /dev/null
rm "$work/changed.orig"
cmp -s "$work/old" "$work/root/release" && { echo "run_patch_bench.sh: the two builds are the same" >&2; exit 1; }

mkfifo "$work/server.in"
"$bin/kestrova-test-server" --root "$work/root" < "$work/server.in" > "$work/server.out" &
pids+=($!)
sleep 100000 > "$work/server.in" &
pids+=($!)
for _ in $(seq 200); do grep -q '^PORT ' "$work/server.out" 2> /dev/null && break; sleep 0.05; done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[[ -n $port ]] || { echo "run_patch_bench.sh: the test server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port"

release_tool="$bin/kestrova-release"
public_key=$("$release_tool" keygen --out "$work/bench.key")
# The changed build carries the installed one's version (0.1.0); it is offered as 0.2.0, so that
# serve takes it, and the tool is told not to hold the label against the file.
"$release_tool" patch --from "$work/old" --url "$url/release.patch" --out "$work/root/release.patch" \
  "$work/root/release" > "$work/entry.json"
"$release_tool" record --key "$work/bench.key" --version 0.2.0 --no-version-check --url "$url/release" \
  "$work/root/release" > "$work/full.json"
"$release_tool" record --key "$work/bench.key" --version 0.2.0 --no-version-check --url "$url/release" \
  --patch "$work/entry.json" "$work/root/release" > "$work/patched.json"
"$release_tool" verify --public-key "$public_key" --record "$work/patched.json" --patch "$work/root/release.patch" \
  --from "$work/old" > /dev/null
"$release_tool" feed --key "$work/bench.key" "$work/full.json" > "$work/root/feed-full"
"$release_tool" feed --key "$work/bench.key" "$work/patched.json" > "$work/root/feed-patch"

# One update: prints the milliseconds from the offer's line to the swap's line.
update_once() {  # FEED
  local folder="$work/run" start="" end="" line now
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$work/old" "$folder/kestrova-voicebot"
  coproc SERVE { KESTROVA_TEST_FEED_URL="$url/$1" KESTROVA_TEST_SIGNING_KEY="$public_key" \
                 exec "$folder/kestrova-voicebot" serve 2> "$work/serve.err"; }
  local serve_pid=$SERVE_PID
  while IFS= read -r -t 30 line <&"${SERVE[0]}"; do
    now=$(date +%s%N)
    [[ $line == "[OTA UPDATER] New version available:"* ]] && start=$now
    if [[ $line == "[OTA UPDATER] Atomic binary swap successful."* ]]; then
      end=$now
      break
    fi
  done
  kill -INT "$serve_pid" 2> /dev/null || true
  wait "$serve_pid" 2> /dev/null || true
  [[ -n $start && -n $end ]] || { echo "run_patch_bench.sh: no update ($(cat "$work/serve.err"))" >&2; exit 1; }
  cmp -s "$folder/kestrova-voicebot" "$work/root/release" ||
    { echo "run_patch_bench.sh: the updated file is not the release" >&2; exit 1; }
  [[ ! -s $work/serve.err ]] || { echo "run_patch_bench.sh: $(cat "$work/serve.err")" >&2; exit 1; }
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

full_bytes=$(stat -c %s "$work/root/release")
patch_bytes=$(stat -c %s "$work/root/release.patch")
for mode in full patch; do
  times=()
  for _ in $(seq "$runs"); do times+=("$(update_once "feed-$mode")"); done
  printf '%s\n' "${times[@]}" | median > "$work/$mode.median"
done
python3 - "$full_bytes" "$patch_bytes" "$(cat "$work/full.median")" "$(cat "$work/patch.median")" "$runs" <<'PYTHON'
import sys
full, patch, full_ms, patch_ms, runs = sys.argv[1:]
full, patch = int(full), int(patch)
print(f"Update of {full:,} bytes by a one-function change, median of {runs} runs each (offer to swap):")
print(f"  whole file: {full:>12,} bytes on the wire  {float(full_ms):8.0f} ms")
print(f"  patch:      {patch:>12,} bytes on the wire  {float(patch_ms):8.0f} ms  ({100.0 * patch / full:.3f} % of the file)")
print("check: patch at most 2 % of the file:", "passed" if patch * 50 <= full else "FAILED")
PYTHON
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
