#!/usr/bin/env bash
# Start-up cost of the Windows executable under wine: `kestrova-voicebot.exe ARGS` against a C++
# hello world built by the same mingw-w64 compiler (-O2, static, as our build links).
#
#   bash scripts/bench-windows-startup.sh [ARGS...]     (default: detect-deepfake)
#
# Build the Windows executable first (scripts/windows.sh). The script starts a wineserver of its
# own for the prefix and keeps it up for the whole run, so that no run pays for starting wine's
# services; warm-up runs of each program come first. Each round is one hyperfine run of both
# programs, and the rounds alternate which one goes first, so that machine noise hits both alike.
# It prints each round's medians and ratio, then the median of the ratios, and the DLLs each
# program loads (WINEDEBUG=+loaddll), which must be the same.
#
# Many short rounds interleave the two programs more finely than a few long ones.
#
# Environment: ROUNDS (default 15) and RUNS per program per round (default 15); BUILD_DIR (default
# build-windows); KESTROVA_WINEPREFIX (default ~/.cache/kestrova/wine).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
exe=$build/bin/kestrova-voicebot.exe
work=$build/bench
rounds=${ROUNDS:-15}
runs=${RUNS:-15}
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(detect-deepfake)
export WINEPREFIX=${KESTROVA_WINEPREFIX:-$HOME/.cache/kestrova/wine}
export WINEDEBUG=-all

[ -f "$exe" ] || { echo "bench-windows-startup.sh: $exe is missing: run scripts/windows.sh first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench-windows-startup.sh: hyperfine is not installed" >&2; exit 1; }
mkdir -p "$work" "$WINEPREFIX"
printf '#include <iostream>\nint main() { std::cout << "hello\\n"; }\n' >"$work/hello.cpp"
x86_64-w64-mingw32-g++-posix -O2 -static "$work/hello.cpp" -o "$work/hello.exe"

# A wineserver that outlives every run (status 2: one already serves this prefix), stdio detached.
wineserver --persistent </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
trap 'wineserver --kill </dev/null >/dev/null 2>&1 || true' EXIT
wine wineboot --init </dev/null >/dev/null 2>&1
hello=(wine "$work/hello.exe")
ours=(wine "$exe" "${args[@]}")
for _ in 1 2 3 4 5; do "${hello[@]}" >/dev/null; "${ours[@]}" >/dev/null; done

# The DLLs a program loads, in load order, without the program itself.
loaded() { WINEDEBUG=+loaddll "$@" 2>&1 >/dev/null | sed -n 's/.*Loaded L"\([^"]*\)".*/\1/p' | sed 's/.*\\//' | grep -vi '\.exe$' | tr 'A-Z' 'a-z' | tr '\n' ' '; }
echo "loaded by hello.exe:             $(loaded "${hello[@]}")"
echo "loaded by kestrova-voicebot.exe: $(loaded "${ours[@]}")"

median_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"; }
for round in $(seq "$rounds"); do
  csv=$work/startup-$round.csv
  if [ $((round % 2)) -eq 1 ]; then
    hyperfine -N --warmup 3 --runs "$runs" --export-csv "$csv" "${hello[*]}" "${ours[*]}" >/dev/null 2>&1
    h=$(median_ms "$csv" 1) o=$(median_ms "$csv" 2)
  else
    hyperfine -N --warmup 3 --runs "$runs" --export-csv "$csv" "${ours[*]}" "${hello[*]}" >/dev/null 2>&1
    o=$(median_ms "$csv" 1) h=$(median_ms "$csv" 2)
  fi
  ratio=$(awk -v a="$o" -v b="$h" 'BEGIN { printf "%.3f", a / b }')
  echo "round $round: hello.exe median $h ms, kestrova-voicebot.exe ${args[*]} median $o ms, ratio $ratio"
done | tee "$work/rounds.txt"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median of the rounds' medians: hello.exe $(sed -n 's/.*hello.exe median \([0-9.]*\) ms.*/\1/p' "$work/rounds.txt" | median) ms," \
     "kestrova-voicebot.exe ${args[*]} $(sed -n 's/.*kestrova-voicebot.exe .* median \([0-9.]*\) ms.*/\1/p' "$work/rounds.txt" | median) ms"
echo "median ratio (${args[*]}): $(sed -n 's/.*, ratio \([0-9.]*\)$/\1/p' "$work/rounds.txt" | median)"
