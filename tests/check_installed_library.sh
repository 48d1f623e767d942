#!/usr/bin/env bash
# The C library as a user meets it: installed into a scratch prefix, then the
# example program built against it with pkg-config (shared and static) and
# with CMake's find_package, and run on published reads.
#   check_installed_library.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
libdir=$(find "$prefix" -name 'libsdm-check.so.0' -printf '%h\n' | head -n 1)
export PKG_CONFIG_PATH=$libdir/pkgconfig

status=0
expect() {  # name, expected output, program and arguments
    local name=$1 expected=$2
    shift 2
    local got
    got=$("$@" 2>&1) || true
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $name printed:"
        echo "$got"
        echo "expected:"
        echo "$expected"
        status=1
    fi
}

tampered='https://t.example/?p=EF963FF7828658A599F3041510671E88&c=94EED9EE65337087'
expected_one="valid uid 04de5f1eacc040 counter 61
libsdm-check @VERSION@"
expected_two="not valid uid 04de5f1eacc040 counter 61
error: url: no cmac or c parameter; the read's MAC is needed
libsdm-check @VERSION@"
version=$(sed -n 's/^Version: //p' "$PKG_CONFIG_PATH/sdm-check.pc")
expected_one=${expected_one/@VERSION@/$version}
expected_two=${expected_two/@VERSION@/$version}

# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$source/examples/verify.c" $(pkg-config --cflags --libs sdm-check) \
    -Wl,-rpath,"$libdir" -o "$work/verify"
expect "pkg-config, shared" "$expected_one" "$work/verify"
expect "pkg-config, shared, two reads" "$expected_two" "$work/verify" "$tampered" \
    "https://t.example/?p=EF963FF7828658A599F3041510671E88"
readelf -d "$work/verify" | grep -q 'NEEDED.*libsdm-check.so.0' ||
    { echo "FAIL: the program does not need libsdm-check.so.0"; status=1; }

# From C, a status is any int: the words of each, and of one that is none,
# and the header's version that of the library.
cat >"$work/status.c" <<'C'
#include <sdm_check.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    for (int status = 0; status <= 4; ++status) {
        printf("%s\n", sdm_status_string((sdm_status)status));
    }
    printf("%s\n", strcmp(sdm_version(), SDM_CHECK_VERSION) == 0 ? "versions agree"
                                                                 : "versions differ");
    return 0;
}
C
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$work/status.c" $(pkg-config --cflags --libs sdm-check) \
    -Wl,-rpath,"$libdir" -o "$work/status"
expect "status words" "ok
not valid
error
no memory
unknown status
versions agree" "$work/status"

# shellcheck disable=SC2046
cc "$source/examples/verify.c" $(pkg-config --cflags sdm-check) \
    "$libdir/libsdm-check.a" $(pkg-config --libs-only-l --static sdm-check | sed 's/-lsdm-check//') \
    -o "$work/verify-static"
expect "static" "$expected_one" "$work/verify-static"

mkdir -p "$work/cmake-project"
cat >"$work/cmake-project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(verify_example C)
find_package(SdmCheck 0 REQUIRED)
add_executable(verify "$source/examples/verify.c")
target_link_libraries(verify PRIVATE SdmCheck::sdm_check)
CMAKE
cmake -S "$work/cmake-project" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    >/dev/null
cmake --build "$work/cmake-build" >/dev/null
expect "find_package" "$expected_one" "$work/cmake-build/verify"

# Only the C API leaves the shared library.
others=$(nm -D --defined-only "$libdir/libsdm-check.so.0" | awk '$2 ~ /[TDBRW]/ && $3 !~ /^sdm_/')
[ -z "$others" ] || { echo "FAIL: symbols besides sdm_*:"; echo "$others"; status=1; }
readelf -d "$libdir/libsdm-check.so.0" | grep -q 'SONAME.*\[libsdm-check.so.0\]' ||
    { echo "FAIL: no SONAME libsdm-check.so.0"; status=1; }
exit $status
