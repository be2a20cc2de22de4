#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Does nothing when all are there.
# With "fuzz", also the clang toolchain that only the fuzz build uses.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git ca-certificates openssl python3
  libasio-dev libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libicu-dev libfmt-dev libzstd-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time procps
)
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
[ "${1:-}" = "fuzz" ] && PACKAGES+=("${FUZZ_PACKAGES[@]}")

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >&2; then
  echo "install-deps.sh: could not install ${missing[*]} (see apt's messages above)" >&2
  exit 1
fi
