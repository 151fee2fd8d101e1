#!/usr/bin/env bash
# Installs what building, running and testing Ivra need and is not there yet: Debian packages
# with apt-get (as root, or through sudo when available), npm packages with `npm ci` from the
# committed lock file. Safe to run again: it does nothing when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-4-dev libwebkitgtk-6.0-dev webkit2gtk-driver
  libsqlite3-dev sqlite3 nlohmann-json3-dev libpcre2-dev libicu-dev libbrotli-dev brotli
  libcurl4-openssl-dev libzip-dev libpoppler-cpp-dev libzxcvbn-dev libsodium-dev libsecret-1-dev poppler-utils
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev
  xvfb xauth dbus-x11 dbus-daemon at-spi2-core imagemagick libglib2.0-bin gnome-keyring
  nodejs npm
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# Node.js may come from outside Debian; a working node and npm on the PATH are enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
  elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "Ivra needs these Debian packages and this user cannot install them:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages of the user interface, exactly as locked.
stamp=ui/node_modules/.ivra-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s ui/package-lock.json "$stamp"; then
  echo "Installing npm packages of the user interface"
  (cd ui && npm ci --no-audit --no-fund)
  cp ui/package-lock.json "$stamp"
fi
