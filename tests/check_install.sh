#!/usr/bin/env bash
# Installs a build into a fresh prefix and uses what it installed: the
# command on NXP's example and the man page. Nothing is installed outside
# the prefix, a normal user can install into a prefix of their own, and the
# systemd unit's command, run as systemd runs it, checks taps with the two
# keys and with sdm-backend's master key.
set -eu
cmake=$1
build=$2
work=$(mktemp -d)
prefix=$work/prefix
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for file in bin/sdm-check bin/sdm-vector share/man/man1/sdm-check.1.gz share/man/man1/sdm-vector.1.gz \
    share/doc/sdm-check/copyright share/doc/sdm-check/changelog.gz \
    share/bash-completion/completions/sdm-vector share/zsh/vendor-completions/_sdm-vector \
    share/fish/vendor_completions.d/sdm-vector.fish; do
    [ -f "$prefix/$file" ] || { echo "FAIL: $file not installed"; exit 1; }
done
zero=00000000000000000000000000000000
verdict=$("$prefix/bin/sdm-check" EF963FF7828658A599F3041510671E88 94EED9EE65337086 $zero $zero | tail -n 1)
[ "$verdict" = "cmac validates ok" ] || { echo "FAIL: installed sdm-check said: $verdict"; exit 1; }
made=$("$prefix/bin/sdm-vector" make --uid 04DE5F1EACC040 --counter 61 --meta-key $zero --file-key $zero --padding DA5CF60941 --json)
[ "$made" = '{"mode":"aes","picc":"EF963FF7828658A599F3041510671E88","enc":null,"file_data":null,"file_data_authenticated":null,"uid":"04de5f1eacc040","ctr":"00003d","counter":61,"tt":null,"tamper_authenticated":null,"mac":"94EED9EE65337086","mac_input":"","url":null}' ] ||
    { echo "FAIL: installed sdm-vector made: $made"; exit 1; }
gzip -dc "$prefix/share/man/man1/sdm-check.1.gz" | grep -q "^\.TH SDM-CHECK 1 " || { echo "FAIL: man page has no title"; exit 1; }

# Everything under the prefix: staged with DESTDIR, nothing lands beside it.
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/sdm-test >/dev/null
outside=$(cd "$work/stage" && find . -mindepth 1 -maxdepth 2 ! -path ./opt ! -path ./opt/sdm-test)
[ -z "$outside" ] || { echo "FAIL: installed outside the prefix: $outside"; exit 1; }

# A normal user, into a prefix of their own (root tries it as nobody, who
# may write the build's install manifest and nothing else of it).
as_nobody() {
    setpriv --reuid nobody --regid nogroup --clear-groups "$@"
}
# The folders nobody cannot pass on the way to the build and the sources (a
# clone in root's home, or under any folder closed to others), top first.
closed_folders() {
    local path folder part parts
    for path in "$@"; do
        folder=""
        IFS=/ read -ra parts <<<"${path#/}"
        for part in "${parts[@]}"; do
            folder=$folder/$part
            as_nobody test -x "$folder" || echo "$folder"
        done
    done | awk '!seen[$0]++'
}
# In a mount namespace of its own: the folder open to all, showing what it
# held (each entry bound back in place), so that nobody reaches the build
# by the paths the build names. Nothing of it reaches the machine.
open_folder() {
    local folder=$1 side entry name
    side=$(mktemp -d "$work/side.XXXXXX")
    mount --bind "$folder" "$side"
    mount -t tmpfs -o mode=0755 tmpfs "$folder"
    for entry in "$side"/* "$side"/.[!.]* "$side"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        if [ -L "$entry" ]; then
            cp -P "$entry" "$folder/$name"
        elif [ -d "$entry" ]; then
            mkdir "$folder/$name" && mount --bind "$entry" "$folder/$name"
        else
            touch "$folder/$name" && mount --bind "$entry" "$folder/$name"
        fi
    done
}
install_as_nobody() {  # the paths nobody must reach
    local folder
    for _ in $(seq 64); do
        folder=$(closed_folders "$@" | head -n 1)
        [ -n "$folder" ] || break
        open_folder "$folder"
    done
    as_nobody "$cmake" --install "$build" --prefix "$work/user/prefix"
}
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$work/user"
    chown nobody "$work/user"
    chmod 0755 "$work"
    source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    build_dir=$(cd "$build" && pwd -P)
    reach=("$build_dir" ${source_dir:+"$source_dir"})
    mapfile -t closed < <(closed_folders "${reach[@]}")
    run=(as_nobody "$cmake" --install "$build" --prefix "$work/user/prefix")
    if ((${#closed[@]})); then
        if unshare --mount true 2>/dev/null; then
            export work cmake build
            export -f as_nobody closed_folders open_folder install_as_nobody
            run=(unshare --mount --propagation private bash -c 'install_as_nobody "$@"' _ "${reach[@]}")
        else
            run=()
            echo "skipped: installing as nobody, who cannot pass ${closed[0]} on the way to the build, and no mount namespace may open it here"
        fi
    fi
    if ((${#run[@]})); then
        manifest=$build/install_manifest.txt
        touch "$manifest"
        chown nobody "$manifest"
        status=0
        "${run[@]}" >"$work/user.log" 2>&1 || status=$?
        chown root "$manifest"
        [ "$status" -eq 0 ] || { cat "$work/user.log"; echo "FAIL: nobody could not install"; exit 1; }
        [ -x "$work/user/prefix/bin/sdm-vector" ] || { echo "FAIL: nobody's install has no sdm-vector"; exit 1; }
    fi
fi

# serve, where it is built apart, is found from the installed sdm-vector.
if [ -x "$build/sdm-vector/sdm-vector-serve" ]; then
    [ -x "$prefix/libexec/sdm-vector/sdm-vector-serve" ] || { echo "FAIL: sdm-vector-serve not installed"; exit 1; }
    started=$("$prefix/bin/sdm-vector" serve --listen 127.0.0.1:99999 2>&1 || true)
    [ "$started" = "sdm-vector: --listen: 127.0.0.1:99999: the port is 0 to 65535" ] ||
        { echo "FAIL: installed sdm-vector serve said: $started"; exit 1; }
fi
unit=$prefix/lib/systemd/system/sdm-vector-serve.service
if [ -f "$build/CMakeCache.txt" ] && grep -q "^SDM_BUILD_SERVE:BOOL=ON" "$build/CMakeCache.txt"; then
    [ -f "$unit" ] || { echo "FAIL: the systemd unit is not under the prefix"; exit 1; }
    grep -qx "ExecStart=$prefix/bin/sdm-vector serve \$SDM_SERVE_KEYS --state \${SDM_SERVE_STATE} \$SDM_SERVE_OPTIONS" "$unit" ||
        { echo "FAIL: the unit's ExecStart: $(grep ExecStart= "$unit")"; exit 1; }
    grep -qx "LoadCredential=keys:$prefix/etc/sdm-vector" "$unit" ||
        { echo "FAIL: the unit's keys are not under the prefix"; exit 1; }
    # ExecStart as systemd runs it: %d the credentials folder, each key file
    # in it as keys_NAME, the keys' options the unit's default or the
    # master-key form its comment gives.
    credentials=$work/credentials
    mkdir -m 0700 "$credentials"
    run_unit() {  # keys-options tap-query
        local exec_start port pid answer
        exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
        exec_start=${exec_start//\$SDM_SERVE_KEYS/$1}
        exec_start=${exec_start//%d/$credentials}
        exec_start=${exec_start//\$\{SDM_SERVE_STATE\}/$work/state.db}
        exec_start=${exec_start//\$SDM_SERVE_OPTIONS/--listen 127.0.0.1:0}
        rm -f "$work/state.db" "$work/unit.err"
        # shellcheck disable=SC2086
        $exec_start 2>"$work/unit.err" &
        pid=$!
        port=""
        for _ in $(seq 100); do
            port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\)\/.*/\1/p' "$work/unit.err")
            [ -n "$port" ] && break
            sleep 0.1
        done
        [ -n "$port" ] || { cat "$work/unit.err"; echo "FAIL: the unit's command did not start"; exit 1; }
        answer=$(curl -s "http://127.0.0.1:$port/tap?$2")
        kill -TERM "$pid"
        wait "$pid" || true
        case $answer in
            '{"valid":true,'*) ;;
            *) echo "FAIL: the unit's command answered: $answer"; exit 1 ;;
        esac
    }
    if command -v curl >/dev/null; then
        printf '%s\n' $zero >"$credentials/keys_meta-key"
        printf '%s\n' $zero >"$credentials/keys_file-key"
        chmod 0400 "$credentials"/*
        default_keys=$(sed -n 's/^Environment="SDM_SERVE_KEYS=\(.*\)"$/\1/p' "$unit")
        run_unit "$default_keys" "picc_data=EF963FF7828658A599F3041510671E88&cmac=94EED9EE65337086"
        master=C9EB67DF090AFF47C3B19A2516680B9D
        printf '%s\n' $master >"$credentials/keys_master-key"
        master_keys=$(sed -n 's/^#   Environment="SDM_SERVE_KEYS=\(.*\)"$/\1/p' "$unit")
        [ -n "$master_keys" ] || { echo "FAIL: the unit gives no master-key form"; exit 1; }
        url=$("$prefix/bin/sdm-vector" make --kdf sdm-backend --master-key $master --uid 04DE5F1EACC040 \
            --counter 5 --template 'https://t.example/tap?picc_data={picc}&cmac={mac}' --json |
            sed -n 's/.*"url":"https:\/\/t.example\/tap?\([^"]*\)".*/\1/p')
        run_unit "$master_keys" "$url"
    fi
fi
echo "ok: the commands, their man pages, the package documents and the unit installed under the prefix; they work"
