#!/usr/bin/env bash
# Installs a build into a fresh prefix and uses what it installed: the
# command on NXP's example and the man page.
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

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
# serve, where it is built apart, is found from the installed sdm-vector.
if [ -x "$build/sdm-vector/sdm-vector-serve" ]; then
    [ -x "$prefix/libexec/sdm-vector/sdm-vector-serve" ] || { echo "FAIL: sdm-vector-serve not installed"; exit 1; }
    started=$("$prefix/bin/sdm-vector" serve --listen 127.0.0.1:99999 2>&1 || true)
    [ "$started" = "sdm-vector: --listen: 127.0.0.1:99999: the port is 0 to 65535" ] ||
        { echo "FAIL: installed sdm-vector serve said: $started"; exit 1; }
fi
gzip -dc "$prefix/share/man/man1/sdm-check.1.gz" | grep -q "^\.TH SDM-CHECK 1 " || { echo "FAIL: man page has no title"; exit 1; }
echo "ok: the commands, their man pages and the package documents installed; the commands work"
