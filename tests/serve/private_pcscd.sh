#!/usr/bin/env bash
# Runs a command where /run/pcscd, the folder of PC/SC's socket (pcscd and
# libpcsclite take no other), is a tmpfs of the command's own: a private
# mount namespace, as root or, where the kernel lets users have one, as a
# user mapped to root in a user namespace of their own. The pcscd a test
# starts there meets neither the machine's nor another test's; its clients
# (pyscard, sdm-vector) are the command's children and reach it. Where no
# such namespace can be had, the command runs as it is, told so, and the
# tests that need pcscd skip saying why.
#   private_pcscd.sh COMMAND [ARGUMENT...]
set -eu
if [ "${SDM_PCSC_PRIVATE:-}" = inside ]; then
    # In the namespace: mounts here are the namespace's alone (unshare makes
    # them private), so nothing of this reaches the machine.
    if [ -d /run/pcscd ] || mkdir -p /run/pcscd 2>/dev/null; then
        mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
    else
        # A user may not make the folder in the machine's /run: a /run of
        # the namespace's own, with only that folder in it.
        mount -t tmpfs -o mode=0755 tmpfs /run
        mkdir /run/pcscd
    fi
    export SDM_PCSC_PRIVATE=yes
    exec "$@"
fi
for how in "--mount" "--mount --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then
        # shellcheck disable=SC2086
        SDM_PCSC_PRIVATE=inside exec unshare $how --propagation private -- "$0" "$@"
    fi
done
export SDM_PCSC_PRIVATE="no: neither unshare --mount (root) nor unshare --mount --map-root-user (user namespaces) is allowed here"
exec "$@"
