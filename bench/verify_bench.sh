#!/bin/sh
# The whole `KexLauncher --headless --verify` of an installed file-level client, from the
# command to VERIFY_OK (channel check, manifest and the hashing of every file,
# which the state cache does not spare), against two `sha256sum` processes at a time over
# the same files (`xargs -0 -P 2`). Both read from the page cache: the tree was just
# installed, and one unmeasured round of each goes first.
#
# Usage: bench/verify_bench.sh [BIN_DIR] [FILES] [BYTES]
# Defaults: build/release/bin, 100000 files, 200M in all (kexsample's sizes). BIN_DIR holds
# KexLauncher, kexchannel and kexsample of the same build. Work goes under $TMPDIR and is
# removed at the end; the channel is served by `kexchannel serve` on a free loopback port.
set -eu

bin=$(cd "${1:-build/release/bin}" && pwd)
files=${2:-100000}
bytes=${3:-200M}
work=$(mktemp -d "${TMPDIR:-/tmp}/verify_bench.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bin/kexsample" --out "$work/client" --files "$files" --size "$bytes" >/dev/null
"$bin/kexchannel" publish --client "$work/client" --out "$work/channel" --version 1.0.1 --schema 4 >/dev/null
"$bin/kexchannel" serve "$work/channel" --port 0 >"$work/serve.log" 2>&1 &
server=$!
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/serve.log" | head -n 1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "kexchannel serve did not start" >&2; exit 1; }

mkdir "$work/launcher"
cp "$bin/KexLauncher" "$work/launcher/"
printf '{"primaryBaseUrl":"https://127.0.0.1:1","fallbackBaseUrl":"https://127.0.0.1:1"}' \
  >"$work/launcher/KexLauncher.settings.json"
launcher() { "$work/launcher/KexLauncher" --headless --no-self-update --root "$work/game" --source "$url" "$@"; }
launcher >/dev/null

# The shared files the manifest lists: what the check hashes.
(cd "$work/game" && find Data Map Sound Localization -type f -print0 2>/dev/null) >"$work/files.list"
count=$(tr -cd '\0' <"$work/files.list" | wc -c)
size=$(cd "$work/game" && find Data Map Sound Localization -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s}')
per=$(( (count + 1) / 2 ))
peer() { (cd "$work/game" && xargs -0 -P 2 -n "$per" sha256sum <"$work/files.list" >/dev/null); }
now() { date +%s.%N; }

launcher --verify >/dev/null
peer
t0=$(now); launcher --verify >"$work/verify.out"; t1=$(now)
peer; t2=$(now)
tail -n 1 "$work/verify.out" | grep -qx VERIFY_OK || { echo "the check did not pass:" >&2; tail "$work/verify.out" >&2; exit 1; }

awk -v n="$count" -v b="$size" -v v="$(echo "$t1 - $t0" | bc)" -v p="$(echo "$t2 - $t1" | bc)" 'BEGIN {
  printf "%d files, %.1f MB\n", n, b / 1048576
  printf "KexLauncher --verify  %7.3f s  %7.1f MB/s\n", v, b / 1048576 / v
  printf "2x sha256sum          %7.3f s  %7.1f MB/s\n", p, b / 1048576 / p
  printf "ratio %.2fx (target >= 3x)\n", p / v
}'
