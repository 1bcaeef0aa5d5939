#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
    build-essential cmake ninja-build git ca-certificates \
    googletest libbenchmark-dev \
    libsofia-sip-ua-dev \
    clang-14 libclang-rt-14-dev \
    g++-mingw-w64-x86-64-posix wine64 wine \
    sip-tester dnsmasq-base coturn iproute2 kamailio \
    baresip-core \
    libsrtp2-dev pkg-config \
    fonts-dejavu-core xvfb xdotool imagemagick tesseract-ocr x11-utils python3 \
    pulseaudio pulseaudio-utils sox >/dev/null
