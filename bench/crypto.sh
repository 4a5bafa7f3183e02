#!/usr/bin/env bash
# Measures AES-128-CBC over 512-byte sectors through the crypto library
# against OpenSSL's own speed test of the same cipher and size, in one run.
#
#   bench/crypto.sh
#
# Builds the release preset first when needed. `cryptoSpeed` reports the
# best of three runs of BENCH_SECONDS (default 1) per row; `openssl speed
# -evp aes-128-cbc -bytes 512` runs BENCH_SECONDS per direction. Our rows:
# plain CBC requests of 512 bytes, each from its own IV (what openssl speed
# measures), and whole sector encryption (the sector IV's ECB step, then
# CBC), which the baseline does not do. Rates are in MB/s (10^6 bytes).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${BENCH_SECONDS:-1}
bin="$top/build/release"
if [ ! -f "$bin/CMakeCache.txt" ]; then
  (cd "$top" && cmake --preset release >/dev/null)
fi
(cd "$top" && cmake --build --preset release --target cryptoSpeed >/dev/null)

declare -A ours
while read -r name rate; do
  ours[$name]=$rate
done < <("$bin/bench/cryptoSpeed" "$seconds")

# openssl speed prints the 512-byte column in thousands of bytes per second.
baseline() {
  openssl speed -evp aes-128-cbc -bytes 512 -seconds "$seconds" "$@" 2>/dev/null |
    awk '/^(aes|AES)-128-(cbc|CBC)/ { sub(/k$/, "", $NF); printf "%.0f\n", $NF / 1000 }'
}
enc=$(baseline)
dec=$(baseline -decrypt)

printf "%-44s %10s %10s %6s\n" "AES-128-CBC, 512-byte sectors" "ours MB/s" "openssl" "ratio"
row() {
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-44s %10.0f %10.0f %6.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}
row "encrypt, CBC request per sector" "${ours[cbc-encrypt]}" "$enc"
row "decrypt, CBC request per sector" "${ours[cbc-decrypt]}" "$dec"
row "sector encrypt (IV from sector number + CBC)" "${ours[sector-encrypt]}" "$enc"
row "sector decrypt (IV from sector number + CBC)" "${ours[sector-decrypt]}" "$dec"
