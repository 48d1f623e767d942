# bash completion for sdm-vector

_sdm_vector() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local keys="--meta-key --meta-key-file --file-key --file-key-file --kdf --master-key --master-key-file"
    local tag="--file-settings --ndef"
    local read="--mode $keys --diversify --div-suffix --template $tag --tt-offset --strict"
    local options
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "verify decode make batch derive state configure settings originality tag readers tap provision inspect serve help --help --version" -- "$cur")
        return
    fi
    case ${COMP_WORDS[1]} in
        verify) options="$read --json --explain --url --picc --enc --uid --ctr --tt --mac --mac-input" ;;
        decode) options="--mode $keys --diversify --div-suffix --template $tag --tt-offset --json --url --picc --enc --uid --ctr --tt" ;;
        make) options="--uid --counter --mode --picc-random --mirror $keys --padding --file-data --tt
                       --tt-offset --template $tag --mac-input --count --json --diversify --div-suffix" ;;
        batch) options="$read --jobs --max-line --no-replay-check --quiet --state" ;;
        state)
            if ((COMP_CWORD == 2)); then
                mapfile -t COMPREPLY < <(compgen -W "show forget import --state --manifest --help" -- "$cur")
                return
            fi
            options="--state --manifest" ;;
        derive) options="--master-key --master-key-file --kdf --uid --suffix --key-no --json" ;;
        configure) options="--template --mode --file-data --meta-key-no --file-key-no --counter-key-no
                            --read-ctr-limit --file-size --json" ;;
        settings) options="--file-settings --get-file-settings --ndef --mode --json" ;;
        originality) options="--uid --signature --public-key --json" ;;
        tag) options="--state --uid --vpcd --stdio --info --json --verbose" ;;
        readers) options="" ;;
        tap) options="--reader --timeout $read --json" ;;
        provision) options="--reader --timeout --each --count --manifest --template --mode --file-data --meta-key-no --file-key-no
                            --counter-key-no --read-ctr-limit --kdf --master-key --master-key-file
                            --auth-key --auth-key-file --public-key --any-tag --change-keys
                            --irreversible --dry-run --json" ;;
        inspect) options="--reader --timeout --public-key --auth-key --auth-key-file --kdf --master-key
                          --master-key-file --json" ;;
        serve) options="$read --listen --state --threads --timeout --max-connections --pool-size" ;;
        help)
            ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "verify decode make batch derive state configure settings originality tag readers tap provision inspect serve" -- "$cur")
            return
            ;;
        *) return ;;
    esac
    case $prev in
        --meta-key-file | --file-key-file | --master-key-file | --key-file | --state | --auth-key-file)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --meta-key | --file-key | --key | --div-suffix | --template | --tt-offset | --url | --picc | \
            --enc | --uid | --ctr | --mac | --mac-input | --counter | --picc-random | --padding | \
            --file-data | --count | --jobs | --max-line | --suffix | --master-key | --key-no | --listen | \
            --threads | --timeout | --max-connections | --pool-size | --file-settings | --ndef | \
            --get-file-settings | --read-ctr-limit | --file-size | --signature | --public-key | \
            --vpcd | --reader | --auth-key)
            return  # a value of the user's own
            ;;
    esac
    local words=""  # the values an option takes
    case $prev in
        --mode) words="aes lrp" ;;
        --kdf) words="an10922 sdm-backend sdm-backend-legacy" ;;
        --meta-key-no | --file-key-no | --counter-key-no) words="0 1 2 3 4 free none" ;;
        --mirror) words="uid,ctr uid ctr" ;;
        --tt) words="CC CO OC OO II NT" ;;
    esac
    if [[ -n $words ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
    elif [[ ${COMP_WORDS[1]} == batch ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _sdm_vector sdm-vector
