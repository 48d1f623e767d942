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

# The first line of a file's code that matches, if any.
first_hit() {
    code_of "$1" | grep -nE "$2" | grep -v "${3:-^$}" | head -n 1
}

streams='\b(stdout|stderr|fwrite|f?printf|fputs|puts|std::cout|std::cerr|std::clog)\b'
for file in $(find core -name '*.[ch]pp' | sort); do
    hit=$(first_hit "$file" "$streams")
    [ -z "$hit" ] || fail "$file: the core writes to a stream: $hit"
done
for file in $(find core -name '*.hpp' | sort); do
    hit=$(first_hit "$file" '\brun_[a-z_]+\(')
    [ -z "$hit" ] || fail "$file: declares a command: $hit"
done
for file in $(find core serve capi -name '*.[ch]pp' -o -name '*.h' | sort); do
    hit=$(grep -n '#include "sdm-vector/' "$file" | head -n 1)
    [ -z "$hit" ] || fail "$file: includes a command: $hit"
done
for file in $(find serve capi -name '*.[ch]pp' | sort); do
    hit=$(first_hit "$file" '\brun_[a-z_]+\(' 'run_serve')
    [ -z "$hit" ] || fail "$file: calls a command: $hit"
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
