#!/usr/bin/env bash
# Whole-process start-up cost: `kestrova-voicebot ARGS` against a C++ hello world built with -O2.
# Several hyperfine rounds alternate the two commands, so that machine noise hits both alike;
# prints each round's medians, the median of the per-round ratios, and the peak memory of each.
# Usage: bench/startup.sh [ARGS...]   (default: detect-deepfake, then demo; build the release preset first)
# ROUNDS and RUNS set the rounds and the runs per round; BUILD_DIR the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bin=$build/bin/kestrova-voicebot
work=$build/bench
mkdir -p "$work"
printf '#include <iostream>\nint main() { std::cout << "hello\\n"; }\n' >"$work/hello.cpp"
g++ -O2 "$work/hello.cpp" -o "$work/hello"
rounds=${ROUNDS:-7}
runs=${RUNS:-200}
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }  # peak resident memory, KiB

# bench ARGS...: the rounds for one command line.
bench() {
  local args=("$@") ratios=() round hello ours ratio median
  for round in $(seq "$rounds"); do
    hyperfine -N --warmup 20 --runs "$runs" --export-csv "$work/startup-$round.csv" \
      "$work/hello" "$bin ${args[*]}" >/dev/null 2>&1
    hello=$(awk -F, 'NR == 2 { print $4 }' "$work/startup-$round.csv")
    ours=$(awk -F, 'NR == 3 { print $4 }' "$work/startup-$round.csv")
    ratio=$(awk -v a="$ours" -v b="$hello" 'BEGIN { printf "%.3f", a / b }')
    ratios+=("$ratio")
    printf 'round %d: hello %.3f ms, kestrova-voicebot %s %.3f ms, ratio %s\n' \
      "$round" "$(awk -v x="$hello" 'BEGIN { print x * 1000 }')" "${args[*]}" \
      "$(awk -v x="$ours" 'BEGIN { print x * 1000 }')" "$ratio"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "median ratio (${args[*]}): $median"
  echo "peak memory: hello $(peak "$work/hello") KiB, kestrova-voicebot ${args[*]} $(peak "$bin" "${args[@]}") KiB"
}

if [ $# -gt 0 ]; then
  bench "$@"
else
  bench detect-deepfake
  bench demo
fi
