#!/usr/bin/env bash
# Builds the compiled dependencies of the Windows program with MinGW-w64 from
# Debian's own sources: pugixml, utf8proc and OpenSSL 3 from their source packages
# (apt-get source, at the Debian version of the machine's own -dev package; when the
# archive no longer hands that one out, at the newest version it does), and
# GoogleTest for the Windows unit tests from the source Debian installs in
# /usr/src/googletest. Each is installed, as static libraries with its headers, in
#   ${BRIDGE_WINDOWS_DEPS:-$HOME/.cache/bellwick-windows-deps}/<package>-<debian version>
# and built again only when that version (or the recipe below) changes. Prints how
# long each took on standard error, and the installed folders, one a line, on
# standard output (scripts/windows-build.sh hands them to CMake).
# Needs the packages of scripts/setup-windows.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="${BRIDGE_WINDOWS_DEPS:-$HOME/.cache/bellwick-windows-deps}"
jobs="${BRIDGE_JOBS:-2}"
toolchain="$root/cmake/mingw-w64.cmake"
mingw=x86_64-w64-mingw32
# Raised whenever a recipe below changes, so that cached builds are made again.
recipe=1

say() { echo "windows-deps: $*" >&2; }
# Dependency builds give way to the project's own builds on a shared machine.
quiet() { # logfile, command...: runs the command niced, its output kept in the log
  local logfile=$1; shift
  if ! nice -n 10 "$@" >>"$logfile" 2>&1; then
    say "failed: $*"
    tail -n 40 "$logfile" >&2
    return 1
  fi
}

installedVersion() { # binary package → the Debian version of its source package, as installed
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

# The Debian versions of a source package worth building, best first: the one the
# machine's binary package was built from, then every other version the archive
# offers, newest first (a security update may have superseded the installed one).
sourceVersions() { # binary package, source package
  local bin=$1 src=$2 have avail
  have=$(installedVersion "$bin")
  avail=$(apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | sort -r -V)
  if [ -z "$avail" ]; then
    say "no source package for $src in the package lists; run scripts/setup-windows.sh"
    return 1
  fi
  if grep -qxF "$have" <<<"$avail"; then echo "$have"; fi
  grep -vxF "${have:-none}" <<<"$avail" || true
}

# Fetches and unpacks one source package at one version into the current folder
# and prints the unpacked folder; fails quietly when the archive cannot hand it out.
fetchSource() { # source package, version, logfile
  local src=$1 ver=$2 logfile=$3
  # apt downloads as root without its sandbox user when the folder is not its own; fine here.
  nice -n 10 apt-get source -q "$src=$ver" >>"$logfile" 2>&1 || return 1
  local dir
  dir=$(find . -maxdepth 1 -mindepth 1 -type d -name "$src-*" | head -n1)
  [ -n "$dir" ] || return 1
  echo "$PWD/${dir#./}"
}

cmakeBuild() { # source dir, prefix, logfile, extra cmake args...
  local srcdir=$1 prefix=$2 logfile=$3; shift 3
  quiet "$logfile" cmake -S "$srcdir" -B "$srcdir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "$@"
  quiet "$logfile" cmake --build "$srcdir/_build" -j "$jobs"
  quiet "$logfile" cmake --install "$srcdir/_build"
}

# Each build function is given the unpacked source folder, the install prefix and the log.
buildPugixml() {
  cmakeBuild "$1" "$2" "$3" -DPUGIXML_BUILD_TESTS=OFF
}

buildUtf8proc() {
  cmakeBuild "$1" "$2" "$3" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
}

buildOpenssl() {
  local dir=$1
  # Static libraries only (no DLLs, no loadable modules), no programs, no tests.
  (cd "$dir" &&
    quiet "$3" ./Configure mingw64 no-shared no-module no-tests \
      CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres \
      --prefix="$2" --libdir=lib --openssldir="$2/ssl" &&
    quiet "$3" make -j "$jobs" build_libs &&
    quiet "$3" make install_dev)
}

buildGoogletest() {
  cmakeBuild "$1" "$2" "$3" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
}

# name, binary package that pins the version, source package, build function
deps=(
  "pugixml libpugixml-dev pugixml buildPugixml"
  "utf8proc libutf8proc-dev utf8proc buildUtf8proc"
  "openssl libssl-dev openssl buildOpenssl"
  "googletest googletest - buildGoogletest"
)

# Builds one dependency at one version into its folder, stamped when complete.
# Returns 2 when the source cannot be fetched, 1 when the build fails.
buildOne() { # name, source package ("-": Debian's googletest in /usr/src), version, build function
  local name=$1 src=$2 ver=$3 build=$4
  local prefix="$cache/$name-$ver" logfile="$cache/$name.log" t0=$SECONDS work dir
  say "$name $ver: building (log in $logfile)"
  : >"$logfile"
  work=$(mktemp -d "$cache/.work-$name.XXXXXX")
  chmod 755 "$work"
  if [ "$src" = "-" ]; then
    # The package is itself the source; copied so that the build stays out of /usr.
    cp -a /usr/src/googletest "$work/googletest"
    dir="$work/googletest"
  elif ! dir=$(cd "$work" && fetchSource "$src" "$ver" "$logfile"); then
    say "$name $ver: the archive does not hand out this source (see $logfile)"
    touch "$cache/$name-$ver.unavailable"
    rm -rf "$work"
    return 2
  fi
  # Older versions of this dependency are of no further use.
  for old in "$cache/$name"-*/; do rm -rf "$old"; done
  if ! "$build" "$dir" "$prefix" "$logfile"; then
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  echo "$name $ver recipe $recipe" >"$prefix/.bellwick-built"
  say "$name $ver: built in $((SECONDS - t0)) s"
}

cached() { # name, version
  [ -f "$cache/$1-$2/.bellwick-built" ] && [ "$(cat "$cache/$1-$2/.bellwick-built")" = "$1 $2 recipe $recipe" ]
}

# A version the archive would not hand out is not asked for again until the package
# lists change (apt-get update).
unavailable() { # name, version
  [ -f "$cache/$1-$2.unavailable" ] && [ "$cache/$1-$2.unavailable" -nt /var/lib/apt/lists ]
}

# name, binary package that pins the version, source package, build function
deps=(
  "pugixml libpugixml-dev pugixml buildPugixml"
  "utf8proc libutf8proc-dev utf8proc buildUtf8proc"
  "openssl libssl-dev openssl buildOpenssl"
  "googletest googletest - buildGoogletest"
)

mkdir -p "$cache"
total0=$SECONDS
for d in "${deps[@]}"; do
  read -r name bin src build <<<"$d"
  if [ "$src" = "-" ]; then
    versions=$(installedVersion "$bin")
    [ -n "$versions" ] || { say "$bin is not installed; run scripts/setup.sh"; exit 1; }
  else
    versions=$(sourceVersions "$bin" "$src")
  fi
  installed=$(installedVersion "$bin")
  chosen=""
  for ver in $versions; do
    unavailable "$name" "$ver" && continue
    if cached "$name" "$ver"; then
      say "$name $ver: cached in $cache/$name-$ver"
      chosen=$ver
      break
    fi
    rc=0
    buildOne "$name" "$src" "$ver" "$build" || rc=$?
    if [ $rc -eq 0 ]; then chosen=$ver; break; fi
    [ $rc -eq 2 ] || exit 1
  done
  if [ -z "$chosen" ]; then
    say "$name: no version of its source could be fetched (tried: $(echo $versions))"
    exit 1
  fi
  if [ "$chosen" != "$installed" ]; then
    say "$name: built from $chosen; the machine's $bin is ${installed:-not installed} (its source is not in the archive)"
  fi
  echo "$cache/$name-$chosen"
done
say "all dependencies ready in $((SECONDS - total0)) s"
