#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Larkspur need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
    # tool chain
    cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format-14 pkg-config
    # libraries
    qt6-base-dev libboost1.81-dev nlohmann-json3-dev libssl-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # device links: BlueZ headers and sd-bus; socat ptys and a mock BlueZ on a private bus in tests
    libbluetooth-dev libsystemd-dev socat python3-dbusmock dbus-daemon
    # printing: CUPS client library, cairo and Pango with a font, the icon theme of the printer
    # icons; a private cupsd, ipptool and poppler-utils in tests (socat is the raw queue's
    # capturing listener)
    libcups2-dev libcairo2-dev libpango1.0-dev fonts-dejavu-core adwaita-icon-theme
    cups-daemon cups-client cups-ipp-utils poppler-utils
    # images and multi-page TIFF: FreeImage, linked at build time
    libfreeimage-dev
    # configuration file, HTTP(S) client with proxies and its own resolver (c-ares); libproxy's PAC
    # and desktop-settings plugins; in tests python3 runs the loopback servers and openssl makes
    # their test authority
    libpugixml-dev libcurl4-openssl-dev libproxy-dev libproxy1-plugin-webkit libproxy1-plugin-gsettings
    libc-ares-dev python3 openssl
    # browser trust (certutil for the NSS databases) and the real-browser test of the server
    libnss3-tools chromium
    # scanning: SANE's library and headers (libsane1 with them holds the test back end the tests
    # scan from); sane-utils (scanimage) in tests
    libsane-dev sane-utils
    # job archives (libzip); PDF pages drawn with poppler-glib, qpdf makes encrypted PDFs in tests;
    # the fonts list through fontconfig
    libzip-dev libpoppler-glib-dev qpdf libfontconfig-dev
    # Word and Excel documents are converted by a headless office suite over its Python bridge
    libreoffice-writer-nogui libreoffice-calc-nogui python3-uno
    # the tray under a virtual display in tests, with a tray host and screenshots
    xvfb trayer imagemagick
    # the socket table (ss) that shows the program listening on loopback only, in tests
    iproute2
)

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
else
    sudo=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
