#!/usr/bin/env bash
# Reads the ELF headers of a built executable and fails unless it is a PIE
# with full RELRO (read-only relocations, bound at start-up) and a
# non-executable stack.
set -u
binary=$1
status=0
fail() { echo "FAIL: $binary: $1"; status=1; }

header=$(readelf -hW "$binary") || exit 1
segments=$(readelf -lW "$binary") || exit 1
dynamic=$(readelf -dW "$binary") || exit 1

grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "no PIE flag in the dynamic section"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq '\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "no BIND_NOW: RELRO is only partial"
stack=$(grep 'GNU_STACK' <<<"$segments")
[ -n "$stack" ] || fail "no GNU_STACK segment: the stack defaults to executable"
grep -Eq 'RWE' <<<"$stack" && fail "executable stack"

[ "$status" -eq 0 ] && echo "ok: $binary is a PIE with full RELRO and a non-executable stack"
exit "$status"
