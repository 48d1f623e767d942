#!/usr/bin/env bash
# The shell completions offer every option each subcommand has, as its help
# lists them, and bash's completes as a user types.
#   check_completions.sh SDM_VECTOR COMPLETIONS_DIR
set -euo pipefail
vector=$1
dir=$2
status=0
commands="verify decode make batch derive state configure settings originality tag readers tap provision inspect"
"$vector" help serve >/dev/null 2>&1 && commands="$commands serve"  # where it is built
for command in $commands; do
    options=$("$vector" help "$command" | grep -oE '^  (-h,)?--[a-z-]+' | sed 's/^  \(-h,\)\?//')
    [ -n "$options" ] || { echo "FAIL: no options in sdm-vector help $command"; exit 1; }
    for option in $options; do
        name=${option#--}
        grep -qE -- "(^|[ \"])$option( |\"|$)" "$dir/sdm-vector.bash" ||
            { echo "FAIL: bash completion lacks $command $option"; status=1; }
        grep -qF -- "'$option[" "$dir/_sdm-vector" ||
            { echo "FAIL: zsh completion lacks $command $option"; status=1; }
        grep -qE -- "-l $name( |$)" "$dir/sdm-vector.fish" ||
            { echo "FAIL: fish completion lacks $command $option"; status=1; }
    done
done

complete_words() {  # the words bash offers for the command line given, the last word being typed
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _sdm_vector; echo "${COMPREPLY[*]}"' \
        _ "$dir/sdm-vector.bash" "$@"
}
expect() {  # expected words, then the command line
    local expected=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] || { echo "FAIL: completing '$*' gave '$got', expected '$expected'"; status=1; }
}
expect "verify" sdm-vector ver
expect "state settings serve" sdm-vector s
expect "0 1 2 3 4 free none" sdm-vector configure --meta-key-no ""
expect "--meta-key --meta-key-file" sdm-vector verify --me
expect "aes lrp" sdm-vector batch --mode ""
expect "CC CO OC OO II NT" sdm-vector make --tt ""
expect "" sdm-vector verify --meta-key ""
expect "--mode --meta-key --meta-key-file --master-key --master-key-file --max-line" sdm-vector batch --m
exit $status
