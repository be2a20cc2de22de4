#!/usr/bin/env bash
# Does the Debian package install and run on a fresh Debian 12 machine?
#
# Usage (as root):  scripts/package-test.sh [BUILD_FOLDER]    (default: build)
#
# BUILD_FOLDER is configured with -DKESTROVA_SELF_UPDATE=OFF (the package manager updates package
# installs). Builds the package in BUILD_FOLDER (the shipped targets, then `cpack -G DEB`), then, in a fresh
# copy of a Debian 12 minbase root with empty package lists, installs it with apt-get (which
# fetches the packages its Depends names from this machine's mirror) and runs from / what a user
# would: `kestrova-voicebot demo`, whose output must be the build's own byte for byte, and the
# release tool's help and keygen. Not part of ctest: it needs root, the network and minutes.
#
# The base root is made once with debootstrap --variant=minbase from the mirror this machine's apt
# uses, with this machine's apt sources, keyrings and fetch settings, and reused by later runs.
# Environment: PACKAGE_TEST_DIR (default /tmp/kestrova-package-test) holds the base root, the runs
# and the logs; KEEP=1 keeps the run's root afterwards; REBUILD_BASE=1 makes the base again.
set -euo pipefail
cd "$(dirname "$0")/.."
me=package-test.sh
say() { echo "$me: $*" >&2; }
die() { say "$*"; exit 1; }

build=$(realpath -m "${1:-build}")
top=$(realpath -m "${PACKAGE_TEST_DIR:-/tmp/kestrova-package-test}")
base=$top/base
[ "$(id -u)" = 0 ] || die "must run as root (debootstrap, mount and chroot)"
[ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder (run cmake first)"
grep -q '^KESTROVA_SELF_UPDATE:BOOL=OFF$' "$build/CMakeCache.txt" ||
  die "$build must be configured with -DKESTROVA_SELF_UPDATE=OFF: the package manager updates package installs"
for tool in chroot mount umount cpack; do
  command -v "$tool" >/dev/null || die "$tool is missing on this machine"
done
mkdir -p "$top/logs"

# --- the package ------------------------------------------------------------------------------

version=$(sed -n 's/^KESTROVA_VERSION:STRING=//p' "$build/CMakeCache.txt")
say "building kestrova-voicebot $version and its package in $build"
cmake --build "$build" --target kestrova-voicebot kestrova-release -j "${KESTROVA_JOBS:-3}" >"$top/logs/build.log" 2>&1 ||
  { tail -n 30 "$top/logs/build.log" >&2; die "the build failed (log: $top/logs/build.log)"; }
(cd "$build" && cpack -G DEB) >"$top/logs/cpack.log" 2>&1 ||
  { tail -n 30 "$top/logs/cpack.log" >&2; die "cpack failed (log: $top/logs/cpack.log)"; }
package=$build/kestrova-voicebot_${version}_$(dpkg --print-architecture).deb
[ -f "$package" ] || die "cpack made no $package"
expected_demo=$("$build/bin/kestrova-voicebot" demo)

# --- the base root ----------------------------------------------------------------------------

# The apt source files of this machine, and the first mirror they name for bookworm (never printed:
# it may be a private address).
sources() {
  [ -f /etc/apt/sources.list ] && echo /etc/apt/sources.list
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
  return 0
}
mirror() {
  sources | while read -r f; do
    case $f in
      *.sources) awk 'BEGIN { RS = ""; FS = "\n" }
        { uris = ""; suites = ""; deb = 0
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^#/) continue
            if ($i ~ /^Types:/ && (" " substr($i, 7) " ") ~ /[ \t]deb[ \t]/) deb = 1
            if ($i ~ /^URIs:/) uris = substr($i, 6)
            if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
          }
          if (deb && suites ~ /[ \t]bookworm[ \t]/) { split(uris, u, /[ \t]+/); for (j in u) if (u[j] != "") { print u[j]; exit } }
        }' "$f" ;;
      *) awk '/^[ \t]*deb[ \t]/ { sub(/^[ \t]*deb[ \t]+/, ""); sub(/^\[[^]]*\][ \t]*/, ""); split($0, a, /[ \t]+/)
              if (a[2] == "bookworm") { print a[1]; exit } }' "$f" ;;
    esac
  done | grep -E '^(https?|file):' | head -n 1
}

make_base() {
  local new=$top/base.new site f key
  site=$(mirror)
  [ -n "$site" ] || die "no Debian 12 (bookworm) mirror in this machine's apt sources"
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap on this machine"
    apt-get install -y -qq debootstrap >"$top/logs/apt.log" 2>&1 ||
      { apt-get update -qq && apt-get install -y -qq debootstrap; } >>"$top/logs/apt.log" 2>&1 ||
      die "cannot install debootstrap (log: $top/logs/apt.log)"
  fi
  rm -rf --one-file-system "$new" "$base"
  say "making the base root with debootstrap --variant=minbase bookworm (a few minutes; log: $top/logs/debootstrap.log)"
  debootstrap --variant=minbase bookworm "$new" "$site" >"$top/logs/debootstrap.log" 2>&1 ||
    { rm -rf --one-file-system "$new"; die "debootstrap failed (log: $top/logs/debootstrap.log)"; }
  # apt in the root reaches the mirror as this machine's apt does.
  rm -f "$new/etc/apt/sources.list"
  mkdir -p "$new/etc/apt/sources.list.d" "$new/etc/apt/apt.conf.d"
  sources | while read -r f; do
    if [ "$f" = /etc/apt/sources.list ]; then cp "$f" "$new/etc/apt/sources.list"; else cp "$f" "$new/etc/apt/sources.list.d/"; fi
  done
  for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do  # This machine's own fetch settings, in no package.
    [ -f "$f" ] && grep -qE '^[[:space:]]*Acquire' "$f" && ! dpkg -S "$f" >/dev/null 2>&1 && cp "$f" "$new$f"
  done
  for key in $(sources | xargs -r grep -ohiE 'signed-by[:=][[:space:]]*/[^][:space:]]+' | sed -E 's#^[^/]*##'); do
    [ -f "$key" ] && [ ! -e "$new$key" ] && mkdir -p "$new${key%/*}" && cp "$key" "$new$key"
  done
  # A new machine has no package lists and no downloaded packages yet.
  rm -f "$new"/var/cache/apt/archives/*.deb "$new"/var/cache/apt/*.bin
  find "$new/var/lib/apt/lists" -maxdepth 1 -type f ! -name lock -delete
  mv "$new" "$base" && touch "$top/base.ok"
}
if [ "${REBUILD_BASE:-0}" = 1 ] || [ ! -f "$top/base.ok" ]; then
  rm -f "$top/base.ok"
  make_base
fi

# --- the run ----------------------------------------------------------------------------------

run=$(mktemp -d "$top/run-XXXX")
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || say "cannot unmount ${mounted[i]}"
  done
  if [ "${KEEP:-0}" = 1 ]; then say "kept the root at $run"; return; fi
  if awk -v d="$run" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    say "not deleting $run: something is still mounted in it"
  else
    rm -rf --one-file-system "$run"
  fi
}
trap cleanup EXIT
cp -a "$base/." "$run/"
for f in /etc/resolv.conf /etc/hosts; do [ -f "$f" ] && cp -L "$f" "$run$f"; done
for m in proc dev dev/pts; do
  mount --bind "/$m" "$run/$m"
  mounted+=("$run/$m")
done
cp "$package" "$run/tmp/"

# Runs a command in the root as a new machine's root user would, from /, with nothing of this
# machine's environment; its output goes to the run's log.
in_root() {
  env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive chroot "$run" /bin/sh -c "cd / && $1"
}
log=$top/logs/${run##*/}.log
say "installing $(basename "$package") in a fresh root (log: $log)"
in_root "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/$(basename "$package")" >"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; die "FAIL: the package does not install"; }

failed=0
check() {  # DESCRIPTION COMMAND EXPECTED_OUTPUT(optional: only the status counts when absent)
  local out status=0
  out=$(in_root "$2" 2>>"$log") || status=$?
  if [ "$status" != 0 ]; then
    say "FAIL: $1: exit status $status"; failed=1
  elif [ $# -ge 3 ] && [ "$out" != "$3" ]; then
    say "FAIL: $1: the output differs from the build's"; diff <(echo "$3") <(echo "$out") | head -n 20 >&2; failed=1
  else
    say "ok: $1"
  fi
}
check "kestrova-voicebot demo from /, output as the build's" "kestrova-voicebot demo" "$expected_demo"
check "the installed version is $version" "dpkg-query -W -f='\${Version}' kestrova-voicebot" "$version"
check "kestrova-release --help" "kestrova-release --help >/dev/null"
check "kestrova-release keygen and pubkey" \
  "kestrova-release keygen --out /tmp/release.key >/tmp/public && kestrova-release pubkey --key /tmp/release.key | cmp -s - /tmp/public"
check "the README is installed" "test -s /usr/share/doc/kestrova-voicebot/README.md"
[ "$failed" = 0 ] || die "FAIL: see above (log: $log)"
say "PASS: kestrova-voicebot $version installs from its package and runs on a fresh Debian 12 root"
