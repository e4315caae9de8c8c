#!/usr/bin/env bash
# Installs the Debian packages and npm modules the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libcurl4-openssl-dev libssh2-1-dev libctemplate-dev libdtl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # setpriv: the sync safety tests run the program unprivileged when they run as root
  util-linux
  # packaging and its checks
  dpkg-dev fakeroot lintian gzip
  # test peers: sshd for the SFTP tests, pure-ftpd and pyftpdlib for the FTP tests
  openssh-server openssh-client pure-ftpd python3-pyftpdlib
  # the usage ping tests: a local HTTPS endpoint with its own CA
  openssl python3 curl
  libicu-dev
  # open-folder: xdg-open opens folders, gdbus asks the file manager to show a file
  xdg-utils libglib2.0-bin
  # the browser the front-end tests drive through playwright-core (npm)
  chromium
  # GDBus for the notification-area icon; dbus-daemon for its tests
  libglib2.0-dev dbus-daemon
)
# The machine may already carry a newer Node.js outside Debian's packages; take Debian's only
# when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# Peer tools the benchmarks compare against (bench/); the tests need none of them yet.
# clang and its libFuzzer runtime for the fuzz targets (tests/fuzz/); not part of the test command.
if [[ "${QUORVANE_WITH_FUZZ_TOOLS:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${QUORVANE_WITH_BENCH_TOOLS:-0}" == 1 ]]; then
  packages+=(rsync wrk rclone lftp)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end libraries, pinned by package-lock.json; the build copies them into the web resources.
# The development modules come along: esbuild joins and minifies the script at build time, and
# playwright-core drives chromium in the browser tests.
cd "$(dirname "$0")/.."
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
