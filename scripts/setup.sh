#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with, when it is missing.
# Safe to run again: packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git lld
  clang libclang-rt-dev  # the AddressSanitizer+UBSan pass is built with clang (with its sanitizer runtimes)
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the programs link
  qt6-base-dev libqt6opengl6-dev qt6-multimedia-dev qt6-svg-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
  libxcb1-dev  # the drawing windows' question to the X server whether their window is covered
  libsqlite3-dev sqlite3
  libzmq3-dev
  libusb-1.0-0-dev
  python3-dev
  libcurl4-openssl-dev
  libssl-dev
  libjpeg62-turbo-dev
  libopencv-dev
  libraw-dev
  libzxing-dev
  libexempi-dev
  zlib1g-dev  # PNG chunk checksums of metadata writes
  libexpat1-dev  # metadata writes edit the photo's XMP packet in its text
  libexif-dev  # EXIF 2.3 sensitivity tags; the EXIF of the sample photos drawn at build time
  libfarmhash-dev
  rapidjson-dev
  fonts-dejavu-core  # the drawing windows' two faces, copied beside the programs
  # test harness tools
  python3 python3-zmq tmux hyperfine libimage-exiftool-perl
  mate-backgrounds lxqt-themes  # real camera photos the barcode benchmark scans (Sony, Pentax)
  locales  # the sources of the comma-decimal locale the tests make for themselves with localedef
  # the window tests: a virtual X server with Mesa's software OpenGL
  xvfb xauth libgl1-mesa-dri
  openbox x11-utils  # a window manager for the window tests that need one; xprop tells when it runs
  xdotool  # drives the window as a hand on the mouse and keyboard would, in trial sessions
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
