#!/usr/bin/env bash
# Installs the Debian packages that the Windows program needs on this machine: the
# MinGW-w64 cross compiler (POSIX threads), Wine to run what it builds, NSIS for the
# installer, and what `apt-get source` needs to fetch the source packages of the
# compiled dependencies (scripts/windows-deps.sh). Enables source package lists
# (deb-src) when the machine has none. Idempotent, and quiet when all is present.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix
  wine64
  nsis
  # the zip of the Windows program (scripts/windows-package.sh)
  zip
  # apt-get source unpacks with dpkg-source; the dependencies' own builds need these.
  dpkg-dev make perl cmake ninja-build ccache
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=false
update() {
  if ! $updated; then
    $SUDO apt-get update -qq
    updated=true
  fi
}

# Source package lists: a fresh Debian 12 machine lists binary packages only (in
# debian.sources, deb822 form). Add the matching source lists in a file of our own,
# for the same mirrors and suites, unless some source list is already configured.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "setup-windows: cannot tell the Debian release (no VERSION_CODENAME in /etc/os-release)" >&2
    exit 1
  fi
  echo "setup-windows: enabling Debian source package lists for $codename"
  $SUDO tee /etc/apt/sources.list.d/bellwick-deb-src.sources >/dev/null <<EOF
# Source packages, for building the Windows program's dependencies (scripts/windows-deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  updated=false
  update
fi

# Source lists configured but never fetched: fetch them.
if ! apt-cache showsrc --only-source pugixml 2>/dev/null | grep -q '^Version:'; then
  update
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "setup-windows: done"
fi
