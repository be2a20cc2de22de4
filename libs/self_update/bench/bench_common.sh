# What the update benchmarks share, sourced by run_update_bench.sh and run_patch_bench.sh: the
# test server, the executable built as a publisher builds it, and the machine's steal time. The
# caller sets `work` (its scratch folder), `bin` (the test build's bin/) and `pids` (killed on exit).

# A free loopback port, for the feed address that the shipped executable is built with.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A test server serving ROOT runs until its standard input ends: a pipe is held open for it. Sets
# `port`.
start_server() {  # NAME ROOT [--https CERT_DIR]
  local name=$1 root=$2
  shift 2
  mkfifo "$work/$name.in"
  "$bin/kestrova-test-server" --root "$root" "$@" < "$work/$name.in" > "$work/$name.out" &
  pids+=($!)
  sleep 100000 > "$work/$name.in" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^PORT ' "$work/$name.out" 2> /dev/null && break; sleep 0.05; done
  port=$(awk '/^PORT /{print $2}' "$work/$name.out")
  [[ -n $port ]] || { echo "$(basename "$0"): the $name test server did not start" >&2; exit 1; }
}

# Configures SHIPPED as a publisher builds the program: release settings, the feed at
# http://127.0.0.1:FEED_PORT/feed and the signing key KEY (hex), no tests.
configure_shipped() {  # SOURCE_DIR SHIPPED FEED_PORT KEY
  echo "Configuring the shipped executable in $2 (feed http://127.0.0.1:$3/feed, this run's key)" >&2
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DKESTROVA_BENCHMARKS=OFF -DKESTROVA_UPDATE_FEED_URL="http://127.0.0.1:$3/feed" \
    -DKESTROVA_UPDATE_SIGNING_PUBLIC_KEY="$4" > "$work/shipped-configure.log" 2>&1 ||
    { cat "$work/shipped-configure.log" >&2; exit 1; }
}

build_shipped() {  # SHIPPED
  cmake --build "$1" -j "${KESTROVA_JOBS:-4}" --target kestrova-voicebot > "$work/shipped-build.log" 2>&1 ||
    { cat "$work/shipped-build.log" >&2; exit 1; }
}

# `vmstat 1` beside the timed runs, and what it saw of the host's steal (st) and the run queue (r).
start_vmstat() {
  vmstat -n 1 > "$work/vmstat.log" &
  vmstat_pid=$!
  pids+=($vmstat_pid)
}

stop_vmstat() {  # WHAT (for the report line)
  kill "$vmstat_pid"
  awk -v what="$1" 'NR > 2 { n++; st += $17; r += $1; if ($17 > max) max = $17 }
       END { if (n) printf "vmstat 1 during %s: %d samples, steal (st) mean %.1f %%, max %d %%; run queue (r) mean %.1f\n", what, n, st / n, max, r / n }' \
    "$work/vmstat.log"
}
