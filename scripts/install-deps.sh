#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and runs apt-get update only then.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # engine libraries
  libasio-dev libssl-dev libfmt-dev libcurl4-openssl-dev libpugixml-dev
  libxml2-dev libpcre2-dev libzip-dev zlib1g-dev
  # app: Qt 6 with Quick, Controls, Multimedia, D-Bus; QCoro; qtkeychain
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-multimedia-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-templates qml6-module-qtmultimedia qml6-module-qttest
  qt6-svg-dev libqt6svg6 fonts-dejavu-core
  qcoro-qt6-dev qtkeychain-qt6-dev
  # tools the tests use: real peers and torrent makers that nobody here wrote
  python3 python3-libtorrent mktorrent openssl
  # the app shell's notification tests start a private session bus
  dbus-daemon
  # fuzzing (make fuzz): clang with libFuzzer and the sanitizers' runtimes
  clang libclang-rt-14-dev
  # web seeds: an HTTP server the tests start on loopback, curl beside it in the benchmark
  lighttpd curl
  # trackers, local discovery and UPnP: a real tracker and two more clients
  opentracker aria2 transmission-daemon iproute2
  # peer wire interop: qBittorrent without its GUI, driven through its Web API
  qbittorrent-nox
  # peer wire interop: rtorrent without its terminal interface, from an rc file
  rtorrent
  # profiling the benchmarks (perf record / perf report)
  linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
