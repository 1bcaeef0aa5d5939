#!/usr/bin/env bash
# gcc runs each of its steps through this (-wrapper) on the link lines: the
# link step (collect2, which would run GNU ld) goes to lld with the same
# arguments. This gcc was built to call GNU ld whatever -fuse-ld says, and
# GNU ld takes minutes for a large test program where lld takes seconds.
# $1: lld; then the step and its arguments.
lld=$1
shift
if [ "${1##*/}" != collect2 ]; then
    exec "$@"
fi
shift
args=()
while [ $# -gt 0 ]; do
    case $1 in
    # The LTO plugin's: nothing here is built for LTO.
    -plugin) shift ;;
    -plugin-opt=*) ;;
    *) args+=("$1") ;;
    esac
    shift
done
exec "$lld" "${args[@]}"
