#!/usr/bin/env bash
# Cross-builds the program for 64-bit Windows on Debian 12 with mingw-w64, and runs its tests
# under wine.
#
#   bash scripts/windows.sh [STAGE...]        STAGE: deps, configure, build, test, all (the default)
#
#   deps       installs the cross compilers and wine (Debian packages) when missing, then builds the
#              static libraries from Debian's source packages into a prefix outside the work tree.
#              The prefix is named for a hash of its recipe (the recipe section below, the
#              toolchain file, the source tarballs, the versions of the compiler, mingw-w64 and
#              GoogleTest packages) and reused while that hash holds, so a second run takes seconds.
#   configure  configures build-windows/ through the "windows" preset, against that prefix
#   build      builds build-windows/ and lists the translation units that fail
#   test       runs the tests with ctest under wine, with a wineserver of our own, then makes the
#              Windows package (cpack -G ZIP: build-windows/kestrova-voicebot-<version>-win64.zip)
#              and checks that it holds both programs. Both programs are signed first when a
#              certificate is given (below); in CI without one, with a throwaway certificate made
#              for the run, and the signatures are verified.
#
# Environment:
#   KESTROVA_WINDOWS_PREFIX  the library prefix (default ~/.cache/kestrova/windows-<recipe hash>)
#   KESTROVA_WINEPREFIX      wine's prefix for the tests (default ~/.cache/kestrova/wine)
#   KESTROVA_JOBS            parallel jobs (default: the processors, at most one per 1.5 GiB of
#                            available memory)
#   CI                       when set, warnings are errors, as in the other builds
#   KESTROVA_SIGN_CERT       with KESTROVA_SIGN_KEY: the Authenticode code-signing certificate (PEM,
#                            or DER: a .spc/.crt chain as osslsigncode takes it) and its private key
#   KESTROVA_SIGN_KEY        (PEM or DER) with which the test stage signs both programs in place
#                            (osslsigncode, with a timestamp only if KESTROVA_SIGN_TIMESTAMP_URL
#                            names a server). Sign before `kestrova-release record`: a release
#                            record holds the digest of the file as shipped, signature included.
#
# Nothing under /etc/apt changes: the source packages come through apt lists of our own.
set -euo pipefail

cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
SCRIPT=$SOURCE_DIR/scripts/windows.sh
TOOLCHAIN=$SOURCE_DIR/cmake/toolchains/mingw-w64-x86_64.cmake
BUILD_DIR=$SOURCE_DIR/build-windows
CACHE=$HOME/.cache/kestrova
APT_DIR=$CACHE/apt                  # our apt lists and caches, for the source packages
TARBALLS=$CACHE/sources             # downloaded upstream tarballs, kept between runs
export WINEPREFIX=${KESTROVA_WINEPREFIX:-$CACHE/wine}
export WINEDEBUG=-all

log() { printf '== %s\n' "$*"; }
die() { printf 'windows.sh: %s\n' "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

default_jobs() {
  local cpus available_kib by_memory jobs
  cpus=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  by_memory=$(( available_kib * 2 / (3 * 1024 * 1024) ))   # 1.5 GiB each
  jobs=$(( cpus < by_memory ? cpus : by_memory ))
  echo $(( jobs > 0 ? jobs : 1 ))
}
JOBS=${KESTROVA_JOBS:-$(default_jobs)}

# ---- Debian packages ---------------------------------------------------------------------------

# The cross compilers and wine (wine64 holds the 64-bit loader, wine the /usr/bin/wine that runs
# it); autotools for libsodium, whose tarball is a git snapshot without ./configure; the native
# compiler for ICU's build tools; the header-only libraries and GoogleTest's sources.
# osslsigncode signs the programs (Authenticode); openssl makes the tests' throwaway certificates.
HOST_PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine autoconf automake libtool
  g++ make perl python3 cmake ninja-build pkg-config ca-certificates curl
  libasio-dev nlohmann-json3-dev googletest osslsigncode openssl
)
# Packages whose version changes what the prefix holds.
BUILD_INPUT_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest)

install_host_packages() {
  local missing=() package
  for package in "${HOST_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing: ${missing[*]} (log: $CACHE/apt-install.log)"
  mkdir -p "$CACHE"
  export DEBIAN_FRONTEND=noninteractive
  # Without --no-install-recommends wine brings graphics and sound stacks a console program never uses.
  { as_root apt-get update -qq && as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$CACHE/apt-install.log" 2>&1 || { tail -n 20 "$CACHE/apt-install.log" >&2; die "apt-get install failed"; }
}

# ---- Source packages, through apt lists of our own ---------------------------------------------

private_apt() {
  apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
          -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
          -o APT::Sandbox::User="$(id -un)" "$@"
}

# The machine's own sources again, each as a source-package source.
write_source_lists() {
  local file
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' >"$APT_DIR/sources.list" || true
  rm -f "$APT_DIR"/sources.list.d/*.sources
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    sed 's/^types:.*/Types: deb-src/I' "$file" >"$APT_DIR/sources.list.d/$(basename "$file")"
  done
}

# Refreshes our lists; offline, the lists of an earlier run still serve.
update_source_lists() {
  write_source_lists
  if ! private_apt -qq update >"$APT_DIR/update.log" 2>&1; then
    compgen -G "$APT_DIR/lists/*Sources*" >/dev/null ||
      { cat "$APT_DIR/update.log" >&2; die "cannot read the source package lists"; }
    log "apt update failed; using the source lists of an earlier run"
  fi
}

# One line per upstream tarball: file name, size, checksum. Only the tarballs: the cross builds need
# no Debian packaging, and a mirror has been seen to miss a .dsc whose tarball it had. Asked from a
# folder without tarballs, since apt leaves out those already in the current folder.
source_tarball_list() {
  (cd "$APT_DIR" && private_apt source --print-uris --tar-only "${SOURCE_PACKAGES[@]}" 2>/dev/null) |
    awk '/^\x27/ && $2 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $2, $3, $4 }' | sort
}

# ---- recipe ----
# Everything between this line and the end of the recipe is hashed into the prefix's name: a change
# here builds a new prefix.
SOURCE_PACKAGES=(openssl libsodium fmtlib curl icu benchmark libzstd zlib)
LIBRARIES=(openssl libsodium fmt libzstd zlib curl icu runtime googletest benchmark)

# Each build_NAME runs in an empty folder of its own, with the sources unpacked in $WORK/src.

# install_license NAME FILE: the license text of a library the programs link, into
# share/licenses/NAME/ of the prefix, from where the Windows package takes it.
install_license() {
  install -D -m 644 "$2" "$PREFIX/share/licenses/$1/$(basename "$2")"
}

# cmake_static SOURCE [OPTION...]: configures, builds and installs one CMake project.
cmake_static() {
  local source=$1
  shift
  cmake -S "$source" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DKESTROVA_WINDOWS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build . -j "$JOBS"
  cmake --install .
}

# Where a static OpenSSL looks for openssl.cnf, certificates, engines and providers is compiled in.
# Left to Configure it would be this prefix's path, which on Windows names a folder on the current
# drive that any user may create (C:\root\...). The program reads no configuration
# (no-autoload-config) and loads no engine or provider from a file, so the folders only have to be
# places nobody can plant anything: a name with '<' and '>' cannot exist on Windows. Given to make,
# not Configure, which would take a drive-letter path for a relative one and put the prefix before it.
OPENSSL_DIRS=(OPENSSLDIR='C:/Windows/System32/<none>/ssl' ENGINESDIR='C:/Windows/System32/<none>/engines'
              MODULESDIR='C:/Windows/System32/<none>/modules')

build_openssl() {
  "$WORK/src/openssl/Configure" mingw64 no-shared no-tests no-autoload-config \
    --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$PREFIX" --libdir=lib
  make -j "$JOBS" "${OPENSSL_DIRS[@]}" build_libs
  make "${OPENSSL_DIRS[@]}" install_dev
  install_license openssl "$WORK/src/openssl/LICENSE.txt"
}

build_libsodium() {
  # Not autogen.sh: it downloads config.guess and config.sub. Not --enable-minimal: the updater
  # calls crypto_core_ed25519_is_valid_point, which the minimal build leaves out.
  (cd "$WORK/src/libsodium" && autoreconf -fi)
  "$WORK/src/libsodium/configure" --host=x86_64-w64-mingw32 --prefix="$PREFIX" --disable-shared \
    --enable-static --disable-dependency-tracking
  make -j "$JOBS"
  make install
  install_license libsodium "$WORK/src/libsodium/LICENSE"
}

build_fmt() {
  cmake_static "$WORK/src/fmtlib" -DFMT_TEST=OFF -DFMT_DOC=OFF
  install_license fmt "$WORK/src/fmtlib/LICENSE.rst"
}

build_curl() {
  # HTTP and HTTPS only, over OpenSSL, bodies in zstd and gzip decoded (libzstd and zlib, built
  # before it); nothing else that would need another library. No OpenSSL
  # configuration file read at start-up, and no certificate file or folder of the build machine's
  # compiled in: the program hands every transfer its own roots.
  cmake_static "$WORK/src/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DCURL_ZSTD=ON \
    -DZstd_INCLUDE_DIR="$PREFIX/include" -DZstd_LIBRARY="$PREFIX/lib/libzstd.a" \
    -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
    -DCURL_BROTLI=OFF -DCURL_ZLIB=ON -DCURL_USE_GSSAPI=OFF -DENABLE_UNICODE=ON
  install_license curl "$WORK/src/curl/COPYING"
}

build_icu() {
  local source=$WORK/src/icu/source
  local parts=(--disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex)
  # The cross build runs ICU's own tools (to package the data), so they are built natively first.
  mkdir native cross
  (cd native && "$source/runConfigureICU" Linux "${parts[@]}" && make -j "$JOBS")
  cd cross
  "$source/configure" --host=x86_64-w64-mingw32 --with-cross-build="$PWD/../native" \
    --prefix="$PREFIX" --enable-static --disable-shared --with-data-packaging=static --disable-tools "${parts[@]}"
  # The common library and ICU's stub data library only. The program uses case mapping alone, which
  # is compiled into the common library; the full data archive would be 31 MB of the .exe. (With the
  # stub, a service that loads data, such as break iteration or collation, fails with
  # U_MISSING_RESOURCE_ERROR.) Each part's make expects lib/ and bin/ to exist.
  mkdir -p lib bin
  make -j "$JOBS" -C stubdata
  make -j "$JOBS" -C common
  make -C common install
  # mingw's name, libsicudt.a, for a library that is not ICU's data: installed as what it is.
  install -m 644 stubdata/libsicudt.a "$PREFIX/lib/libsicudt_stub.a"
  install_license icu "$WORK/src/icu/LICENSE"
}

# The compiler's runtime that -static links into every program: libstdc++ and libgcc (GCC's
# runtime library exception), winpthreads and mingw-w64's start-up code. Their texts are the
# Debian packages' copyright files.
build_runtime() {
  install_license libstdc++-libgcc /usr/share/doc/gcc-mingw-w64-base/copyright
  install_license mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright
}

build_googletest() {
  cmake_static /usr/src/googletest
}

build_libzstd() {
  # The library alone, single-threaded: the updater decodes patches, the release tool makes them.
  cmake_static "$WORK/src/libzstd/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
  install_license zstd "$WORK/src/libzstd/LICENSE"
}

build_zlib() {
  # The static library alone (its CMake project always builds the DLL too): libcurl decodes gzip
  # bodies with it, and the test server encodes them. Its configure builds in its source folder.
  cp -a "$WORK/src/zlib/." .
  CHOST=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix ./configure --static --prefix="$PREFIX"
  make -j "$JOBS" libz.a
  make install
  install_license zlib "$WORK/src/zlib/LICENSE"
}

build_benchmark() {
  cmake_static "$WORK/src/benchmark" -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
    -DBENCHMARK_INSTALL_DOCS=OFF
}
# ---- end of recipe ----

# The recipe's hash. Reads the source lists: call update_source_lists first.
recipe_hash() {
  {
    sed -n '/^# ---- recipe ----$/,/^# ---- end of recipe ----$/p' "$SCRIPT"
    cat "$TOOLCHAIN"
    source_tarball_list
    dpkg-query -W -f='${Package} ${Version}\n' "${BUILD_INPUT_PACKAGES[@]}"
  } | sha256sum | cut -c1-12
}

# Sets HASH and PREFIX.
resolve_prefix() {
  [ -n "${PREFIX:-}" ] && return
  command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    die "the cross compiler is not installed: run scripts/windows.sh deps"
  update_source_lists
  [ -n "$(source_tarball_list)" ] || die "apt offers none of the source packages ${SOURCE_PACKAGES[*]}"
  HASH=$(recipe_hash)
  PREFIX=${KESTROVA_WINDOWS_PREFIX:-$CACHE/windows-$HASH}
}

# A prefix of ours keeps its bookkeeping in .kestrova/: the recipe hash it was begun with, one stamp
# per library built, and a manifest written last, when it is complete.
prefix_is_complete() { [ -f "$PREFIX/.kestrova/manifest" ] && [ "$(cat "$PREFIX/.kestrova/recipe")" = "$HASH" ]; }

claim_prefix() {
  if [ -f "$PREFIX/.kestrova/recipe" ] && [ "$(cat "$PREFIX/.kestrova/recipe")" != "$HASH" ]; then
    log "the prefix $PREFIX was built by another recipe: building it again"
    rm -rf "$PREFIX"
  elif [ ! -f "$PREFIX/.kestrova/recipe" ] && [ -d "$PREFIX" ] && [ -n "$(ls -A "$PREFIX")" ]; then
    die "$PREFIX holds files that are not ours; choose an empty or new KESTROVA_WINDOWS_PREFIX"
  fi
  mkdir -p "$PREFIX/.kestrova"
  echo "$HASH" >"$PREFIX/.kestrova/recipe"
}

# Downloads, from the main archive's pool, each wanted tarball that is not in $TARBALLS yet.
fetch_from_main_archive() {
  local url name checksum
  (cd "$APT_DIR" && private_apt source --print-uris --tar-only "${SOURCE_PACKAGES[@]}" 2>/dev/null) |
    awk '/^\x27/ && $2 ~ /\.orig\.tar\.[a-z0-9]+$/ { gsub("\x27", "", $1); print $1, $2, $4 }' |
    while read -r url name checksum; do
      [ -e "$TARBALLS/$name" ] && continue
      url=${url/\/debian-security\/pool\/updates\//\/debian\/pool\/}
      log "fetching $name from $url"
      curl -fsSL --retry 3 -o "$TARBALLS/$name.part" "$url" || die "cannot download $url"
      echo "${checksum#SHA256:}  $TARBALLS/$name.part" | sha256sum -c --quiet - || die "$name: checksum mismatch"
      mv "$TARBALLS/$name.part" "$TARBALLS/$name"
    done
}

# Downloads the tarballs (apt skips the ones already there) and unpacks each into $WORK/src/NAME.
fetch_sources() {
  local wanted tarball package
  wanted=$(source_tarball_list | cut -d' ' -f1)
  mkdir -p "$TARBALLS"
  # A tarball that the security archive lists but does not hold (seen for libzstd: a 404 there)
  # is the same file in the main archive's pool; it is taken from there, its checksum checked.
  (cd "$TARBALLS" && private_apt -qq source --download-only --tar-only "${SOURCE_PACKAGES[@]}" >/dev/null 2>&1) ||
    fetch_from_main_archive
  # Older versions of the same packages are no longer needed.
  for tarball in "$TARBALLS"/*; do
    grep -qxF "$(basename "$tarball")" <<<"$wanted" || rm -f "$tarball"
  done
  rm -rf "$WORK/src"
  for package in "${SOURCE_PACKAGES[@]}"; do
    tarball=$(grep "^${package}_" <<<"$wanted" | head -1)
    [ -n "$tarball" ] || die "no upstream tarball for $package"
    mkdir -p "$WORK/src/$package"
    tar -xf "$TARBALLS/$tarball" -C "$WORK/src/$package" --strip-components=1
  done
}

# build_library NAME: runs build_NAME once per prefix, in $WORK/build/NAME, its output in
# $WORK/logs/NAME.log.
build_library() {
  local name=$1 started=$SECONDS status
  if [ -e "$PREFIX/.kestrova/built-$name" ]; then
    log "$name: built before"
    return
  fi
  rm -rf "$WORK/build/$name"
  mkdir -p "$WORK/build/$name" "$WORK/logs"
  # A subshell whose status is not tested, so that set -e still stops the recipe at its first failure.
  set +e
  ( set -e; cd "$WORK/build/$name"; "build_$name" ) >"$WORK/logs/$name.log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    tail -n 30 "$WORK/logs/$name.log" >&2
    die "$name failed to build (log: $WORK/logs/$name.log)"
  fi
  touch "$PREFIX/.kestrova/built-$name"
  log "$name: $((SECONDS - started)) s"
}

write_manifest() {
  {
    echo "recipe $HASH, built $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    source_tarball_list | cut -d' ' -f1
    dpkg-query -W -f='${Package} ${Version}\n' "${BUILD_INPUT_PACKAGES[@]}"
  } >"$PREFIX/.kestrova/manifest"
}

stage_deps() {
  local started=$SECONDS name
  install_host_packages
  mkdir -p "$CACHE"
  # One dependency build at a time per machine account; a second run waits, then finds it done.
  exec 9>"$CACHE/windows-deps.lock"
  flock 9
  resolve_prefix
  if prefix_is_complete; then
    log "deps: $PREFIX is up to date ($((SECONDS - started)) s)"
    return
  fi
  claim_prefix
  log "deps: building into $PREFIX with $JOBS jobs"
  WORK=$CACHE/windows-work-$HASH
  fetch_sources
  for name in "${LIBRARIES[@]}"; do
    build_library "$name"
  done
  write_manifest
  rm -rf "$WORK"
  log "deps: done in $((SECONDS - started)) s, $(du -sh "$PREFIX" | cut -f1) in $PREFIX"
}

# ---- Our tree ----------------------------------------------------------------------------------

stage_configure() {
  resolve_prefix
  prefix_is_complete || die "the libraries in $PREFIX are missing or incomplete: run scripts/windows.sh deps"
  local options=(-DKESTROVA_WINDOWS_PREFIX="$PREFIX" -DKESTROVA_WINEPREFIX="$WINEPREFIX")
  [ -n "${CI:-}" ] && options+=(-DKESTROVA_WARNINGS_AS_ERRORS=ON)
  # Libraries found in another prefix stay in the cache: start afresh when the prefix changed.
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
     ! grep -qxF "KESTROVA_WINDOWS_PREFIX:PATH=$PREFIX" "$BUILD_DIR/CMakeCache.txt"; then
    options+=(--fresh)
  fi
  log "configure: $BUILD_DIR"
  mkdir -p "$BUILD_DIR"
  cmake --preset windows "${options[@]}" >"$BUILD_DIR/configure.log" 2>&1 ||
    { cat "$BUILD_DIR/configure.log" >&2; die "configure failed"; }
}

# The first compiler or linker error in a step's output; the step's command line comes first and
# is skipped.
first_error() {
  tail -n +2 | grep -m1 -E '(error|Error): |undefined reference|cannot find' | sed "s|$SOURCE_DIR/||g" | cut -c1-240 || true
}

# The output ninja logged for one failed step.
failed_step_output() {
  awk -v step="$1" '
    $0 == "FAILED: " step || $0 == "FAILED: " step " " { inside = 1; next }
    inside && (/^\[[0-9]+\/[0-9]+\] / || /^FAILED: / || /^ninja: /) { exit }
    inside { print }
  ' "$BUILD_DIR/build.log"
}

# One line per translation unit of ours: its object file, a tab, and "SOURCE [TARGET]".
list_units() {
  python3 - "$BUILD_DIR" "$SOURCE_DIR" <<'PYTHON'
import json, os, shlex, sys
build, source = sys.argv[1:]
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    words = shlex.split(entry["command"])
    output = words[words.index("-o") + 1]
    target = output.split("CMakeFiles/")[1].split(".dir/")[0]
    print(f"{output}\t{os.path.relpath(entry['file'], source)} [{target}]")
PYTHON
}

# Writes build-windows/units.txt, one line per translation unit of ours: "ok", or "fails" and its
# first error. Units that ninja never started, because they wait for a program that did not link,
# are compiled on their own (into a scratch folder), so that every unit is tried. Programs that
# fail to link follow.
record_units() {
  local object unit outdated scratch command output
  # After the build, ninja's dry run names what is still out of date: what failed and what it never started.
  outdated=$(ninja -C "$BUILD_DIR" -n -k 0 | sed -n 's/^\[[0-9/]*\] Building CXX object //p')
  scratch=$(mktemp -d)
  while IFS=$'\t' read -r object unit; do
    if ! grep -qxF "$object" <<<"$outdated"; then
      echo "ok    $unit"
    elif grep -qxF -e "FAILED: $object" -e "FAILED: $object " "$BUILD_DIR/build.log"; then
      echo "fails $unit: $(failed_step_output "$object" | first_error)"
    else
      command=$(ninja -C "$BUILD_DIR" -t commands -s "$object")
      command=${command/ -MF $object.d / -MF $scratch/unit.d }
      command=${command/ -o $object / -o $scratch/unit.obj }
      if output=$(cd "$BUILD_DIR" && bash -c "$command" 2>&1); then
        echo "ok    $unit"
      else
        echo "fails $unit: $( { echo; echo "$output"; } | first_error)"
      fi
    fi
  done < <(list_units | sort -t$'\t' -k2) >"$BUILD_DIR/units.txt"
  rm -rf "$scratch"
  awk '/^FAILED: / && $2 !~ /\.obj$/ { print $2 }' "$BUILD_DIR/build.log" | while read -r object; do
    echo "fails $object (link): $(failed_step_output "$object" | first_error)"
  done >>"$BUILD_DIR/units.txt"
}

stage_build() {
  [ -f "$BUILD_DIR/build.ninja" ] || die "$BUILD_DIR is not configured: run scripts/windows.sh configure"
  log "build: $JOBS jobs (log: $BUILD_DIR/build.log)"
  # -k 0: ninja goes on past failures, so that one run finds as many as it can.
  if cmake --build --preset windows -j "$JOBS" -- -k 0 >"$BUILD_DIR/build.log" 2>&1; then
    rm -f "$BUILD_DIR/units.txt"
    log "build: done"
    return
  fi
  record_units
  log "build failed: $(grep -c '^ok' "$BUILD_DIR/units.txt") of $(grep -c '\.cpp \[' "$BUILD_DIR/units.txt") translation units compile; what fails (all units in $BUILD_DIR/units.txt):"
  grep '^fails' "$BUILD_DIR/units.txt" | sed 's/^fails //'
  die "the Windows build does not complete yet"
}

# A wineserver that wine starts by itself inherits the caller's standard output and error, and ctest
# then waits seconds after every test for that pipe to close. One started here, persistent and with
# its stdio on /dev/null, serves every program of the run instead.
wine_start() {
  mkdir -p "$WINEPREFIX"
  # Status 2: a server already runs for this prefix, and serves this run as well.
  wineserver --persistent </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
  # Creates the prefix on the first run (several seconds), otherwise just starts its services.
  wine wineboot --init </dev/null >/dev/null 2>&1
}

# Ends the server and the service processes it keeps alive in our prefix.
wine_stop() {
  wineserver --kill </dev/null >/dev/null 2>&1 || true
}

# The two programs that ship.
PROGRAMS=(kestrova-voicebot kestrova-release)

# sign CERT KEY [CA]: signs both programs in place (a signed copy renamed over each, so that a
# failure leaves the unsigned file whole); with CA, verifies each signature against that root.
sign_programs() {
  local cert=$1 key=$2 ca=${3:-} program file timestamp=()
  [ -n "${KESTROVA_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$KESTROVA_SIGN_TIMESTAMP_URL")
  for program in "${PROGRAMS[@]}"; do
    file=$BUILD_DIR/bin/$program.exe
    rm -f "$file.signed"
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Kestrova" "${timestamp[@]}" \
      -in "$file" -out "$file.signed" >"$BUILD_DIR/sign.log" 2>&1 ||
      { cat "$BUILD_DIR/sign.log" >&2; rm -f "$file.signed"; die "cannot sign $program.exe"; }
    mv -f "$file.signed" "$file"
    if [ -n "$ca" ]; then
      osslsigncode verify -CAfile "$ca" -in "$file" >"$BUILD_DIR/sign.log" 2>&1 ||
        { cat "$BUILD_DIR/sign.log" >&2; die "the signature of $program.exe does not verify"; }
    fi
  done
  log "test: signed ${PROGRAMS[*]}${ca:+ (verified)}"
}

# In CI without a certificate of the project's: a self-signed code-signing certificate made for this
# run only, in a folder that is gone afterwards.
sign_with_throwaway_certificate() {
  local folder
  folder=$(mktemp -d)
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Kestrova test signing (throwaway)" \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
    -keyout "$folder/key.pem" -out "$folder/cert.pem" >/dev/null 2>&1 ||
    { rm -rf "$folder"; die "openssl cannot make the test certificate"; }
  ( sign_programs "$folder/cert.pem" "$folder/key.pem" "$folder/cert.pem" ) || { rm -rf "$folder"; exit 1; }
  rm -rf "$folder"
}

# The Windows package, and that it holds both programs, the README and the license texts.
package_zip() {
  local zip top listing entry
  rm -f "$BUILD_DIR"/kestrova-voicebot-*-win64.zip
  (cd "$BUILD_DIR" && cpack -G ZIP >"$BUILD_DIR/package.log" 2>&1) ||
    { cat "$BUILD_DIR/package.log" >&2; die "cpack -G ZIP failed"; }
  zip=$(ls "$BUILD_DIR"/kestrova-voicebot-*-win64.zip)
  top=$(basename "$zip" .zip)
  listing=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")
  for entry in "${PROGRAMS[@]/%/.exe}" README.md licenses/openssl/LICENSE.txt licenses/curl/COPYING; do
    grep -qxF "$top/$entry" <<<"$listing" || die "$(basename "$zip") holds no $entry"
  done
  log "test: $(basename "$zip"), $(wc -c <"$zip") bytes: $(grep -c . <<<"$listing") files"
}

stage_test() {
  [ -f "$BUILD_DIR/CTestTestfile.cmake" ] || die "$BUILD_DIR is not configured: run scripts/windows.sh configure"
  if [ -n "${KESTROVA_SIGN_CERT:-}" ] || [ -n "${KESTROVA_SIGN_KEY:-}" ]; then
    [ -f "${KESTROVA_SIGN_CERT:-}" ] && [ -f "${KESTROVA_SIGN_KEY:-}" ] ||
      die "KESTROVA_SIGN_CERT and KESTROVA_SIGN_KEY must both name files"
    sign_programs "$KESTROVA_SIGN_CERT" "$KESTROVA_SIGN_KEY"
  elif [ -n "${CI:-}" ]; then
    sign_with_throwaway_certificate
  fi
  log "test: under wine in $WINEPREFIX"
  trap wine_stop EXIT
  wine_start
  ctest --preset windows
  package_zip
}

main() {
  local stages=("$@") stage
  [ ${#stages[@]} -eq 0 ] && stages=(all)
  for stage in "${stages[@]}"; do
    case $stage in deps|configure|build|test|all) ;; *) die "unknown stage '$stage' (deps, configure, build, test, all)" ;; esac
  done
  for stage in "${stages[@]}"; do
    case $stage in
      all) stage_deps; stage_configure; stage_build; stage_test ;;
      *) "stage_$stage" ;;
    esac
  done
}

main "$@"
