#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# apt-get, waiting (at most 10 minutes, and saying so) while another package
# manager holds the lock instead of failing at once.
apt_get() {
    local waited=0 status output
    while :; do
        status=0
        output=$($SUDO apt-get "$@" 2>&1) || status=$?
        if [ "$status" -eq 0 ]; then
            [ -z "$output" ] || printf '%s\n' "$output"
            return 0
        fi
        if ! grep -q -e "Could not get lock" -e "Unable to acquire the dpkg frontend lock" -e "Unable to lock" \
            <<<"$output" || [ "$waited" -ge 600 ]; then
            printf '%s\n' "$output" >&2
            return "$status"
        fi
        [ "$waited" -gt 0 ] || echo "Another program is installing packages (it holds the apt lock); waiting for it to finish, at most 10 minutes..." >&2
        sleep 5
        waited=$((waited + 5))
    done
}

apt_get update -qq
apt_get install -y -qq \
    build-essential cmake ninja-build git ca-certificates \
    googletest libbenchmark-dev \
    libsofia-sip-ua-dev \
    clang-14 libclang-rt-14-dev lld-14 \
    g++-mingw-w64-x86-64-posix wine64 wine \
    sip-tester dnsmasq-base coturn iproute2 iptables conntrack kamailio kamailio-presence-modules linphone-cli \
    baresip-core \
    libsrtp2-dev pkg-config \
    fonts-dejavu-core xvfb xdotool imagemagick tesseract-ocr x11-utils x11-xserver-utils python3 \
    pulseaudio pulseaudio-utils sox >/dev/null
