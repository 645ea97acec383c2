#!/usr/bin/env bash
# Times the tools on a generated trace next to the floors a user would compare them with:
# wc -l and the awk peers (plain), zcat and zcat | gzip -6 (gzip). Prints MB/s, ratios and
# peak memory. Usage: bench/run.sh BIN_DIR   (BENCH_SIZE in MiB, default 1024;
# BENCH_DATA, default /tmp/kmt-bench, keeps the generated traces between runs).
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
shared=$(cd "$root/../shared/bench" 2>/dev/null && pwd || true)
size=${BENCH_SIZE:-1024}
data=${BENCH_DATA:-/tmp/kmt-bench}/$size
runs=${BENCH_RUNS:-3}

[ -n "$shared" ] || { echo "bench: ../shared/bench/gen_trace.py not found" >&2; exit 1; }
"$root/scripts/install-deps.sh" hyperfine mawk
mkdir -p "$data"
cd "$data"
[ -f big.prv ] || python3 "$shared/gen_trace.py" big --size "$size"
[ -f bigz.prv.gz ] || python3 "$shared/gen_trace.py" bigz --size "$size" --gzip
mb=$(( $(stat -c %s big.prv) / 1000000 ))
T=$(head -n1 big.prv | cut -d: -f3); T=${T%_ns}; S=$((T / 3)); E=$((2 * T / 3))

# Median wall time of a command in seconds, through hyperfine.
median() {
  local json; json=$(mktemp)
  hyperfine -N -w 1 -r "$runs" --export-json "$json" ${PREPARE:+--prepare "$PREPARE"} "$1" >/dev/null 2>&1 ||
    hyperfine -w 1 -r "$runs" --export-json "$json" ${PREPARE:+--prepare "$PREPARE"} "$1" >/dev/null
  python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['median'])" "$json"
  rm -f "$json"
}
# Peak resident memory of one run, in MB.
peak() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -n1 | awk '{printf "%.0f", $1/1024}'; }

printf '%-44s %9s %9s %9s %8s\n' "command (${mb} MB of records)" "seconds" "MB/s" "ratio" "peak MB"
row() {  # name, command, reference seconds
  local t; t=$(median "$2")
  local m; m=$(peak "$2")
  awk -v n="$1" -v t="$t" -v mb="$mb" -v ref="${3:-$t}" -v m="$m" \
    'BEGIN { printf "%-44s %9.2f %9.0f %9.2f %8s\n", n, t, mb / t, t / ref, m }'
  LAST=$t
}

row "wc -l big.prv" "wc -l big.prv"; WC=$LAST
row "zcat bigz.prv.gz > /dev/null" "sh -c 'zcat bigz.prv.gz > /dev/null'"; ZCAT=$LAST
row "zcat | gzip -6 > /dev/null" "sh -c 'zcat bigz.prv.gz | gzip -6 > /dev/null'"; ZGZ=$LAST
echo "-- ratios against wc -l (plain) and zcat | gzip -6 (gzip)"
row "kmt tallar (plain)" "$bin/kmt tallar -s $S -e $E big.prv" "$WC"
row "mawk chop peer (plain)" "sh -c 'mawk -F: -v S=$S -v E=$E -f $shared/peers/chop.awk big.prv > big.awk.prv'" "$WC"
row "kmt tallar (gzip)" "$bin/kmt tallar -s $S -e $E bigz.prv.gz" "$ZGZ"
if "$bin/kmt" comprovar --help >/dev/null 2>&1; then
  row "kmt comprovar --exhaustive (plain)" "$bin/kmt comprovar --exhaustive big.prv" "$WC"
  row "kmt comprovar (gzip)" "$bin/kmt comprovar bigz.prv.gz" "$ZCAT"
fi
if "$bin/kmt" sincronitzar --help >/dev/null 2>&1; then
  row "kmt sincronitzar (plain, vs one wc -l)" "$bin/kmt sincronitzar big.prv" "$WC"
  row "kmt sincronitzar (gzip)" "$bin/kmt sincronitzar bigz.prv.gz" "$ZGZ"
fi
if "$bin/kmt" separar --help >/dev/null 2>&1; then
  PREPARE="rm -rf big.partials" row "kmt separar -p mpi,open-mp,counters -u 5 --keep-others" \
    "$bin/kmt separar -p mpi,open-mp,counters --useful 5 --keep-others big.prv" "$WC"
  PREPARE="rm -rf big.partials" row "mawk filter_mpi peer (plain)" \
    "sh -c 'mawk -F: -f $shared/peers/filter_mpi.awk big.prv > big.mpi.awk.prv'" "$WC"
  PREPARE="rm -rf bigz.partials" row "kmt separar -p mpi (gzip)" "$bin/kmt separar -p mpi bigz.prv.gz" "$ZGZ"
fi
if "$bin/kmt" unir --help >/dev/null 2>&1; then
  row "kmt unir -t 50000001-50000005 (plain)" "$bin/kmt unir -t 50000001-50000005 big.prv" "$WC"
  row "kmt unir -t 50000001-50000005 (gzip)" "$bin/kmt unir -t 50000001-50000005 bigz.prv.gz" "$ZGZ"
fi
