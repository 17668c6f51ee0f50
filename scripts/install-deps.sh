#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build pkg-config git python3 python3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev libtbb-dev libfmt-dev
  libcpp-httplib-dev googletest libgtest-dev libbenchmark-dev ca-certificates tmux
  openssl util-linux procps)
# The MCP tests run servers from the npm registry; a machine may already carry
# Node.js with its own npm, which Debian's npm package would conflict with.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
