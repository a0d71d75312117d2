#!/usr/bin/env bash
# Installs every Debian package the client, its tests and its test peers need.
# Idempotent and quiet: installs only what is missing, safe to rerun.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  # the test run reads which targets a label's tests run from CTest's JSON listing
  jq
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  # Qt's own texts (file dialog, message box buttons) in Chinese
  qttranslations5-l10n
  libsqlite3-dev
  libx11-dev libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xfixes0-dev
  xvfb xauth x11-utils xdotool
  libgoogle-glog-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libwebsocketpp-dev rapidjson-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libavdevice-dev
  ffmpeg
  libsdl2-dev libx264-dev libspeexdsp-dev librtmp-dev libyuv-dev libpulse-dev
  libcurl4-openssl-dev
  nginx-light libnginx-mod-rtmp
  lldb gdb
  nodejs npm
  poppler-utils imagemagick
  libreoffice-impress
  fonts-noto-cjk
  # web discussion view (its own library and test program)
  qtwebengine5-dev
  # object-storage client and its test server's certificates
  libapr1-dev libaprutil1-dev libmxml-dev openssl ca-certificates curl
  # Sound capture and mixing tests: a private daemon per test, pacat/pactl to feed and inspect it.
  pulseaudio pulseaudio-utils
  # H.264 parser of the hardware path: the media SDK's public headers; clang and its libFuzzer
  # runtime (only a Recommends of clang) for the fuzz targets.
  libmfx-dev clang libclang-rt-14-dev
  # Hardware encoding: the media SDK's dispatcher and VA-API for its display.
  libmfx1 libva-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from elsewhere on the machine; accept any working copy.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

# Document conversion: either LibreOffice Impress build will do (the two conflict).
if dpkg-query -W -f='${Status}' libreoffice-impress-nogui 2>/dev/null | grep -q "install ok installed"; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == libreoffice-impress ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "deps: installing ${#missing[@]} package(s): ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # nginx from Debian starts a system service on install; our tests run private instances.
  if command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
    $SUDO systemctl stop nginx || true
  fi
fi

# Node packages for the test peers (pinned by the lockfile).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -f "$here/tools/package-lock.json" ]]; then
  if [[ ! -d "$here/tools/node_modules" || "$here/tools/package-lock.json" -nt "$here/tools/node_modules/.package-lock.json" ]]; then
    # Quiet but not silent: on a first start this takes a while and would look like a hang.
    echo "deps: installing the test peers' Node packages (npm ci in tools/; first start only)..."
    (cd "$here/tools" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
fi
