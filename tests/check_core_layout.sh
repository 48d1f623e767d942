#!/bin/sh
# The core is a library under the commands: it prints nothing, declares no
# command, and its rooms include only the rooms below them. serve and the C
# API stand on the library, never on a command.
set -eu
root=${1:?usage: check_core_layout.sh SOURCE_DIR}
cd "$root"
status=0
fail() {
    printf '%s\n' "$*" >&2
    status=1
}

# Code without its comments, one file at a time.
code_of() {
    sed -e 's://.*$::' "$1"
}

for file in $(find core -name '*.[ch]pp' | sort); do
    if code_of "$file" | grep -nE '\b(stdout|stderr|fwrite|f?printf|fputs|puts|std::cout|std::cerr|std::clog)\b' >/dev/null; then
        fail "$file: the core writes to a stream: $(code_of "$file" | grep -nE '\b(stdout|stderr|fwrite|f?printf|fputs|puts|std::cout|std::cerr|std::clog)\b' | head -1)"
    fi
done
for file in $(find core -name '*.hpp' | sort); do
    if code_of "$file" | grep -nE '\brun_[a-z_]+\(' >/dev/null; then
        fail "$file: declares a command: $(code_of "$file" | grep -nE '\brun_[a-z_]+\(' | head -1)"
    fi
done
for file in $(find core serve capi -name '*.[ch]pp' -o -name '*.h' | sort); do
    if grep -n '#include "sdm-vector/' "$file" >/dev/null; then
        fail "$file: includes a command: $(grep -n '#include "sdm-vector/' "$file" | head -1)"
    fi
done
for file in $(find serve capi -name '*.[ch]pp' | sort); do
    if code_of "$file" | grep -nE '\brun_[a-z_]+\(' | grep -v 'run_serve' >/dev/null; then
        fail "$file: calls a command: $(code_of "$file" | grep -nE '\brun_[a-z_]+\(' | grep -v run_serve | head -1)"
    fi
done

# The rooms, bottom to top: each includes only those before it.
rooms="common layout keys read replay batch tag options"
rank() {
    n=0
    for room in $rooms; do
        if [ "$room" = "$1" ]; then
            echo "$n"
            return
        fi
        n=$((n + 1))
    done
    echo 99
}
for room in $rooms; do
    own=$(rank "$room")
    for file in $(find "core/$room" -name '*.[ch]pp' | sort); do
        for used in $(grep -oE '#include "core/[a-z_]+/' "$file" | sed -e 's:.*core/::' -e 's:/$::' | sort -u); do
            if [ "$used" != "$room" ] && [ "$(rank "$used")" -ge "$own" ]; then
                fail "$file: the $room room includes core/$used, which is not below it"
            fi
        done
    done
done
exit $status
