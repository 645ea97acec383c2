#!/usr/bin/env bash
# make bench: times every kmt tool on a generated trace, plain and gzip-compressed, side by side
# with what a user would compare it with: cat T > out (plain: a tool that rewrites a trace reads
# and writes it once), zcat | gzip -6 and pigz -d | pigz -6 (gzip), and the awk peers under mawk. Prints time, throughput and peak memory of each command, the ratios the
# targets are set on, a check of throughput against a trace a tenth of the size, and the same
# table as markdown (for bench/README.md).
#
# Then a memory table: the peak resident memory and the peak virtual size (bench/vmpeak.py) of
# every tool on the main trace and on three hostile inputs made once: a .prv.gz that inflates to
# one 1.5 GB line, one with a 60 MiB line among records, and one holding 25 million unparsable lines.
#
# Usage: bench/run.sh [BIN_DIR]        (default build/bin)
# Environment:
#   BENCH_MEMORY_ONLY  1: only the memory table, each command run once (default 0)
#   BENCH_SIZE       MiB of records of the main trace (default 1024)
#   BENCH_SMALL      MiB of the trace for the linearity check (default 100; 0 skips it)
#   BENCH_DATA       where generated traces are kept between runs (default /tmp/kmt-bench)
#   BENCH_RUNS       timed runs of each quick command, after one warm-up (default 3)
#   BENCH_SLOW_RUNS  timed runs of the anchors and peers that take a minute (default 1)
#   BENCH_ONE_CORE   1: the plain rows again on one core (taskset -c 0), target 3x cat (default 1)
#   BENCH_TRACES     one-line traces each tool takes at once, timed on every CPU and on one, first
#                    of all (default 500; 0 skips it)
#   BENCH_TRACES_ONLY  1: only that timing of one-line traces, under half a minute (default 0)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
shared=$(cd "$root/../shared/bench" 2>/dev/null && pwd || true)
size=${BENCH_SIZE:-1024}
small=${BENCH_SMALL:-100}
data=${BENCH_DATA:-/tmp/kmt-bench}
runs=${BENCH_RUNS:-3}
slow_runs=${BENCH_SLOW_RUNS:-1}
memory_only=${BENCH_MEMORY_ONLY:-0}
one_core=${BENCH_ONE_CORE:-1}
kmt=$bin/kmt

[ -n "$shared" ] || { echo "bench: ../shared/bench/gen_trace.py not found" >&2; exit 1; }
[ -x "$kmt" ] || { echo "bench: $kmt not found (make build first)" >&2; exit 1; }
"$root/scripts/install-deps.sh" hyperfine mawk time pigz util-linux

# ---- Many one-line traces --------------------------------------------------------------------

# Each tool over BENCH_TRACES one-line traces in one run, on every CPU and on CPU 0 alone
# (taskset -c 0): such traces give the other CPUs no work, so a run on all of them must cost no
# more than on one (target: within 1.5x). The traces are made once; a subshell keeps the cd here.
one_line_traces() (
  local count=${BENCH_TRACES:-500}
  [ "$count" != 0 ] || return 0
  local dir=$data/one-line-$count json i ext
  if [ ! -f "$dir/made" ]; then
    mkdir -p "$dir"
    # The one line opens and closes sincronitzar's reference event, an MPI event for separar.
    printf '%s\n' '#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)' '2:1:1:1:1:100:50000003:31:50000003:0' >"$dir/one.prv"
    cat >"$dir/one.pcf" <<'EOF'
DEFAULT_OPTIONS

LEVEL               THREAD
UNITS               NANOSEC
LOOK_BACK           100
SPEED               1
FLAG_ICONS          ENABLED
NUM_OF_STATE_COLORS 1000
YMAX_SCALE          37


EVENT_TYPE
0 50000003 MPI Collective Comm
VALUES
0   End
31  MPI_Bcast


EOF
    printf 'LEVEL THREAD SIZE 1\nTHREAD 1.1.1\n' >"$dir/one.row"
    for ((i = 0; i < count; i++)); do
      for ext in prv pcf row; do cp "$dir/one.$ext" "$dir/$(printf 't%06d' "$i").$ext"; done
    done
    touch "$dir/made"
  fi
  cd "$dir"
  json=$(mktemp)
  echo "kmt bench $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown): $count one-line traces, each tool once over all of them," \
    "median of ${runs} runs; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
  printf '%-24s %8s %8s %6s  %s\n' tool "all s" "one s" ratio target
  local tool
  while read -r tool; do
    # The other tools replace their outputs; separar refuses an output directory that exists.
    if ! hyperfine -w 1 -r "$runs" --prepare "rm -rf ./*.partials" --export-json "$json" \
      "$kmt $tool t??????.prv" "taskset -c 0 $kmt $tool t??????.prv" >/dev/null 2>&1; then
      echo "bench: failed: $kmt $tool over the one-line traces" >&2
      continue
    fi
    python3 - "$json" "$tool" <<'EOF'
import json, sys
all_cpus, one_cpu = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
ratio = all_cpus / one_cpu
print(f"{sys.argv[2]:<24} {all_cpus:8.3f} {one_cpu:8.3f} {ratio:6.2f}  <= 1.5 {'ok' if ratio <= 1.5 else 'MISSED'}")
EOF
  done <<'EOF'
comprovar
tallar -s 0 -e 1000
sincronitzar
separar -p mpi
unir -t 50000003
EOF
  rm -rf ./*.chop.* ./*.sync.* ./*.juntar.* ./*.partials
  rm -f "$json"
  echo
)
one_line_traces
[ "${BENCH_TRACES_ONLY:-0}" = 1 ] && exit 0

# ---- Traces, generated once ------------------------------------------------------------------

# generate DIR BASE MIB [--gzip]: DIR/BASE.prv (or .prv.gz), .pcf and .row, made under a
# temporary name first so that an interrupted run leaves nothing that looks complete.
generate() {
  local dir=$1 base=$2 mib=$3 gz=${4:-}
  local prv=$base.prv${gz:+.gz}
  mkdir -p "$dir"
  [ -f "$dir/$prv" ] && return
  echo "bench: generating $dir/$prv ($mib MiB of records; this takes a while, once)" >&2
  (cd "$dir" && python3 "$shared/gen_trace.py" "$base.tmp" --size "$mib" $gz >/dev/null &&
    mv "$base.tmp.pcf" "$base.pcf" && mv "$base.tmp.row" "$base.row" && mv "$base.tmp.prv${gz:+.gz}" "$prv")
}

big=$data/$size
generate "$big" big "$size"
generate "$big" bigz "$size" --gzip
[ "$memory_only" = 1 ] && small=0
if [ "$small" != 0 ]; then
  generate "$data/$small" big "$small"
  generate "$data/$small" bigz "$small" --gzip
fi

# A second trace for the join of two traces: links to the first one's files.
second_trace() {
  local ext
  for ext in prv pcf row; do ln -f "$1/big.$ext" "$1/big2.$ext"; done
}
second_trace "$big"
[ "$small" != 0 ] && second_trace "$data/$small"

# Outputs are removed at the end; the traces stay for the next run.
clean_outputs() {
  local dir
  for dir in "$big" ${small:+"$data/$small"} "$data/hostile"; do
    [ -d "$dir" ] || continue
    rm -rf "$dir"/*.chop.* "$dir"/*.sync.* "$dir"/*.juntar.* "$dir"/*.partials "$dir"/*.awk.prv \
      "$dir"/anchor.out "$dir"/kelmotra_bad_records.out
  done
}
trap clean_outputs EXIT

# ---- Measuring -------------------------------------------------------------------------------

declare -A SEC MEM
mem_log=$(mktemp)
json=$(mktemp)
trap 'clean_outputs; rm -f "$mem_log" "$json"' EXIT

# measure KEY RUNS PREPARE COMMAND: median seconds (hyperfine) in SEC[KEY] and peak resident MB
# over the runs in MEM[KEY]; /usr/bin/time around the command costs a fork, nothing more.
measure() {
  local key=$1 n=$2 prepare=$3 command=$4 warmup=1
  [ "$n" -le 1 ] && warmup=0
  : >"$mem_log"
  local timed="/usr/bin/time -a -o $mem_log -f %M sh -c '$command'"
  if ! hyperfine -w "$warmup" -r "$n" --export-json "$json" ${prepare:+--prepare "$prepare"} "$timed" >/dev/null 2>&1; then
    echo "bench: failed: $command" >&2
    SEC[$key]=nan MEM[$key]=nan
    return
  fi
  SEC[$key]=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['median'])" "$json")
  MEM[$key]=$(awk 'BEGIN { m = 0 } $1 + 0 > m { m = $1 + 0 } END { printf "%.0f", m / 1024 }' "$mem_log")
}

cpus=$(nproc)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)

# window: S and E cut the middle third of the time of the trace in the current directory.
window() {
  local T
  T=$(head -n1 big.prv | cut -d: -f3)
  T=${T%_ns}
  S=$((T / 3))
  E=$((2 * T / 3))
}

# The tools' commands on the trace in the current directory, one a line:
# key | tool | input | command | anchor | target ratio against the anchor | peer:factor (the peer
# must take at least factor times kmt's time)
rows() {
  window
  cat <<EOF
tallar.plain|tallar|plain|$kmt tallar -s $S -e $E big.prv|cat|1.5|chop.awk:10
tallar.gzip|tallar|gzip|$kmt tallar -s $S -e $E bigz.prv.gz|zgz|0.15|pigz:1
comprovar.plain|comprovar --exhaustive|plain|$kmt comprovar --exhaustive big.prv|cat|1.5|
comprovar.gzip|comprovar --exhaustive|gzip|$kmt comprovar --exhaustive bigz.prv.gz|zgz|0.15|pigz:1
sincronitzar.plain|sincronitzar|plain|$kmt sincronitzar big.prv|cat|2|
sincronitzar.gzip|sincronitzar|gzip|$kmt sincronitzar bigz.prv.gz|zgz|0.15|pigz:1
unir.plain|unir -t 50000001-50000005, two traces|plain|$kmt unir -t 50000001-50000005 big.prv big2.prv|cat2|2|
unir.gzip|unir -t 50000001-50000005|gzip|$kmt unir -t 50000001-50000005 bigz.prv.gz|zgz|0.15|pigz:1
separar.plain|separar -p mpi|plain|$kmt separar -p mpi big.prv|cat|1.5|filter_mpi.awk:10
separar3.plain|separar -p mpi,open-mp,counters --keep-others|plain|$kmt separar -p mpi,open-mp,counters --keep-others big.prv|cat|2|
separar.gzip|separar -p mpi|gzip|$kmt separar -p mpi bigz.prv.gz|zgz|0.15|pigz:1
EOF
}

prepare_of() {  # the separar tool refuses an output directory that exists
  case $1 in separar*.plain) echo "rm -rf big.partials" ;; separar*.gzip) echo "rm -rf bigz.partials" ;; esac
}

mb_of() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", b / 1e6 }'; }

if [ "$memory_only" != 1 ]; then
# ---- The main trace --------------------------------------------------------------------------

cd "$big"
mb=$(mb_of big.prv)
gz_mb=$(mb_of bigz.prv.gz)
echo "kmt bench $revision: $mb MB of records (bigz.prv.gz: $gz_mb MB), $cpus CPUs ($model), load $load_before"
echo "each command: median of $runs runs after a warm-up ($slow_runs run of the slow anchors and peers)"
echo

table=$(rows)
while IFS='|' read -r key tool input command anchor target peer; do
  echo "bench: $key" >&2
  measure "$key" "$runs" "$(prepare_of "$key")" "$command"
done <<<"$table"

echo "bench: anchors and peers" >&2
measure cat "$runs" "" "cat big.prv > anchor.out"
measure cat2 "$runs" "" "cat big.prv big2.prv > anchor.out"
measure zcat "$runs" "" "zcat bigz.prv.gz > /dev/null"
measure zgz "$slow_runs" "" "zcat bigz.prv.gz | gzip -6 > /dev/null"
measure pigz "$runs" "" "pigz -d -c bigz.prv.gz | pigz -6 > /dev/null"
window
measure chop.awk "$slow_runs" "" "mawk -F: -v S=$S -v E=$E -f $shared/peers/chop.awk big.prv > big.chop.awk.prv"
measure filter_mpi.awk "$slow_runs" "" "mawk -F: -f $shared/peers/filter_mpi.awk big.prv > big.mpi.awk.prv"

# The peers must have made what kmt makes.
agree="outputs agree with the awk peers"
cmp -s big.chop.prv big.chop.awk.prv || agree="tallar's output DIFFERS from chop.awk's"
cmp -s big.partials/big.mpi.prv big.mpi.awk.prv || agree="$agree; separar's mpi output DIFFERS from filter_mpi.awk's"

declare -A ANCHOR_NAME=([cat]="cat T > out" [cat2]="cat of both" [zcat]="zcat" [zgz]="zcat | gzip -6")

# ---- The linearity check on the small trace --------------------------------------------------

declare -A SMALL_SEC
small_mb=0
if [ "$small" != 0 ]; then
  cd "$data/$small"
  small_mb=$(mb_of big.prv)
  while IFS='|' read -r key tool input command anchor target peer; do
    echo "bench: $key at $small MiB" >&2
    measure "small.$key" "$runs" "$(prepare_of "$key")" "$command"
    SMALL_SEC[$key]=${SEC[small.$key]}
  done < <(rows)
  cd "$big"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- Report ----------------------------------------------------------------------------------

md=$data/results.md
report() {
  awk -F'\t' -v mb="$mb" -v small_mb="$small_mb" -v md="$md" '
    function verdict(ok) { return ok ? "ok" : "MISSED" }
    {
      key = $1; tool = $2; input = $3; sec = $4; mem = $5; anchor = $6; anchor_sec = $7
      target = $8; peer = $9; peer_sec = $10; small_sec = $11
      ratio = sec / anchor_sec
      line = sprintf("%-28s %-5s %7.2f %6.0f %6s   %-15s %7.2f %6.2f", tool, input, sec, mb / sec, mem,
                     anchor, anchor_sec, ratio)
      md_anchor = anchor
      gsub(/\|/, "\\|", md_anchor)
      row = sprintf("| %s | %s | %.2f | %.0f | %s | %s %.2f s | %.2f |", tool, input, sec, mb / sec, mem,
                    md_anchor, anchor_sec, ratio)
      goal = target == "-" ? "-" : sprintf("<= %s %s", target, verdict(ratio <= target + 0))
      line = line sprintf("  %-12s", goal)
      row = row " " goal " |"
      if (peer != "") {
        split(peer, p, ":")
        line = line sprintf(" %-15s %6.2f %5.1fx %s", p[1], peer_sec, peer_sec / sec, verdict(peer_sec / sec >= p[2]))
        row = row sprintf(" %s %.2f s: %.1fx (>= %s) |", p[1], peer_sec, peer_sec / sec, p[2])
      } else {
        line = line sprintf(" %-15s %6s %6s   ", "-", "", "")
        row = row " - |"
      }
      line = line sprintf(" %4s", verdict(mem + 0 < 100))
      if (small_sec != "") {
        speed = (mb / sec) / (small_mb / small_sec)
        line = line sprintf(" %6.2f %s", speed, verdict(speed >= 0.8))
        row = row sprintf(" %.2f |", speed)
      } else {
        row = row " - |"
      }
      print line
      print row >> md
    }'
}

{
  echo "kmt $revision on $mb MB of records (gzip: $gz_mb MB), $(date +%F), $cpus CPUs ($model),"
  echo "load average $load_before before, $load_after after; median of $runs runs ($slow_runs for the slow anchors and peers)."
  echo
  echo "| tool | input | s | MB/s | peak MB | anchor | ratio | target | peer | linearity |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} >"$md"
printf '%-28s %-5s %7s %6s %6s   %-15s %7s %6s  %-12s %-15s %6s %6s  %4s %6s\n' \
  tool input s MB/s "peak" anchor "s" ratio target "peer" s "x" "<100" "linear"
while IFS='|' read -r key tool input command anchor target peer; do
  printf '%s\t' "$key" "$tool" "$input" "${SEC[$key]}" "${MEM[$key]}" "${ANCHOR_NAME[$anchor]}" "${SEC[$anchor]}" \
    "$target" "$peer" "${peer:+${SEC[${peer%%:*}]}}"
  printf '%s\n' "${SMALL_SEC[$key]:-}"
done <<<"$table" | report
echo
printf 'anchors: cat T > out %.2f s, cat of both %.2f s, zcat %.2f s, zcat | gzip -6 %.2f s, pigz -d | pigz -6 %.2f s\n' \
  "${SEC[cat]}" "${SEC[cat2]}" "${SEC[zcat]}" "${SEC[zgz]}" "${SEC[pigz]}"
echo "ratio: kmt's time over the anchor's; peer: the peer's time over kmt's (awk peers >= 10x, pigz >= 1x);"
echo "linear: kmt's MB/s on $mb MB over its MB/s on $small_mb MB (target >= 0.8); peak: resident MB (< 100)"
echo "$agree"
echo "load average: $load_before before, $load_after after ($cpus CPUs)"

# ---- One core ---------------------------------------------------------------------------------

# Every plain row again on CPU 0 alone: without the other cores, a tool must still stay within
# 3x of cat (which needs one core anyway).
if [ "$one_core" = 1 ]; then
  cd "$big"
  echo
  echo "one core (taskset -c 0), plain:"
  printf '%-55s %7s %-12s %6s  %s\n' tool s anchor ratio target
  {
    echo
    echo "One core (taskset -c 0), plain:"
    echo
    echo "| tool | s | anchor | ratio | target |"
    echo "|---|---|---|---|---|"
  } >>"$md"
  while IFS='|' read -r key tool input command anchor target peer; do
    [ "$input" = plain ] || continue
    echo "bench: $key on one core" >&2
    measure "one.$key" "$runs" "$(prepare_of "$key")" "taskset -c 0 $command"
    awk -v tool="$tool" -v sec="${SEC[one.$key]}" -v anchor="${ANCHOR_NAME[$anchor]}" \
      -v anchor_sec="${SEC[$anchor]}" -v md="$md" 'BEGIN {
        ratio = sec / anchor_sec
        verdict = ratio <= 3 ? "ok" : "MISSED"
        printf "%-55s %7.2f %-12s %6.2f  <= 3 %s\n", tool, sec, anchor, ratio, verdict
        printf "| %s | %.2f | %s %.2f s | %.2f | <= 3 %s |\n", tool, sec, anchor, anchor_sec, ratio, verdict >> md
      }'
  done <<<"$table"
fi

fi

# ---- Memory ----------------------------------------------------------------------------------

# Hostile inputs, made once: one line of 1.5 GB (no line end) and 25 million bad lines, both
# small once compressed, each with the main trace's .pcf and .row.
hostile=$data/hostile
mkdir -p "$hostile"
make_hostile() {
  local name=$1
  [ -f "$hostile/$name.prv.gz" ] && return
  echo "bench: generating $hostile/$name.prv.gz" >&2
  python3 - "$hostile/$name.tmp.prv.gz" "$name" <<'EOF'
import sys, zlib
path, name = sys.argv[1], sys.argv[2]
header = b"#Paraver (01/01/2026 at 00:00):1000000_ns:0:1:1(2:1)\n"
if name == "line":
    piece, count = b"7" * (1 << 24), 1500000000 >> 24
elif name == "longline":
    # One 60 MiB comment line among records, sincronitzar's reference event around it: every
    # tool must take it under 256 MB.
    header += b"2:1:1:1:1:1:50000003:31\n#" + b"c" * ((60 << 20) - 1) + b"\n"
    piece, count = b"2:1:1:1:1:5:50000001:1\n" * 100000 + b"2:1:1:1:1:9:50000003:0\n", 1
else:
    piece, count = b"1:1:1:1:1:0:1500\n" * 1000000, 25
with open(path, "wb") as out:
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out.write(packer.compress(header))
    for _ in range(count):
        out.write(packer.compress(piece))
    out.write(packer.flush())
EOF
  cp "$big/big.pcf" "$hostile/$name.pcf"
  cp "$big/big.row" "$hostile/$name.row"
  mv "$hostile/$name.tmp.prv.gz" "$hostile/$name.prv.gz"
}
make_hostile line
make_hostile badlines
make_hostile longline

# peak KEY COMMAND: one run; peak resident MB in PEAK[KEY], peak virtual size (VmPeak, the
# address space that `ulimit -v` bounds) in VPEAK[KEY], exit status in STATUS[KEY].
declare -A PEAK VPEAK STATUS
peak() {
  local key=$1 command=$2
  rm -rf ./*.partials ./*.chop.* ./*.sync.* ./*.juntar.* kelmotra_bad_records.out
  python3 "$root/bench/vmpeak.py" sh -c "exec $command >/dev/null 2>&1" 2>"$mem_log" || true
  read -r VPEAK[$key] PEAK[$key] STATUS[$key] <"$mem_log"
}

# tool|options: as in the timing table, but tallar keeps every record
memory_rows() {
  cat <<EOF
tallar|-s 0 -e 1000000000000000
comprovar|--exhaustive
sincronitzar|
unir|-t 50000001-50000005
separar|-p mpi
EOF
}

memory_table() {
  local tool options key input
  echo "bench: memory" >&2
  while IFS='|' read -r tool options; do
    cd "$big"
    for input in plain gzip; do
      key=$tool.$input
      if [ $input = plain ]; then peak "$key" "$kmt $tool $options big.prv"; else peak "$key" "$kmt $tool $options bigz.prv.gz"; fi
    done
    cd "$hostile"
    peak "$tool.line" "$kmt $tool $options line.prv.gz"
    peak "$tool.badlines" "$kmt $tool $options badlines.prv.gz"
    peak "$tool.longline" "$kmt $tool $options longline.prv.gz"
  done < <(memory_rows)
  cd "$big"

  echo
  echo "peak resident MB / peak virtual MB (exit status): resident target < 64, virtual < 256;"
  echo "the 1.5 GB line: resident < 256 and exit status 1; the 60 MiB line: virtual < 256 and exit status 0"
  printf '%-14s %22s %22s %24s %24s %24s\n' tool "$mb MB plain" "$mb MB gzip" "1.5 GB line (gz)" "25 M bad lines (gz)" \
    "60 MiB line (gz)"
  {
    echo
    echo "Peak resident MB / peak virtual MB (VmPeak) and exit status."
    echo
    echo "| tool | $mb MB plain | $mb MB gzip | one 1.5 GB line, .prv.gz | 25 M bad lines, .prv.gz |" \
      "one 60 MiB line, .prv.gz |"
    echo "|---|---|---|---|---|---|"
  } >>"$md"
  while IFS='|' read -r tool options; do
    local cells=() k verdict
    for k in plain gzip line badlines longline; do
      key=$tool.$k
      if [ $k = line ]; then
        verdict=$([ "${PEAK[$key]}" -lt 256 ] && [ "${STATUS[$key]}" = 1 ] && echo ok || echo MISSED)
      elif [ $k = longline ]; then
        verdict=$([ "${VPEAK[$key]}" -lt 256 ] && [ "${STATUS[$key]}" = 0 ] && echo ok || echo MISSED)
      else
        verdict=$([ "${PEAK[$key]}" -lt 64 ] && [ "${VPEAK[$key]}" -lt 256 ] && echo ok || echo MISSED)
      fi
      cells+=("${PEAK[$key]} / ${VPEAK[$key]} (${STATUS[$key]}) $verdict")
    done
    printf '%-14s %22s %22s %24s %24s %24s\n' "$tool" "${cells[@]}"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$tool" "${cells[@]}" >>"$md"
  done < <(memory_rows)
}

if [ "$memory_only" = 1 ]; then
  md=$data/results.md
  cd "$big"
  mb=$(mb_of big.prv)
  echo "kmt $revision: memory only, $mb MB of records, $cpus CPUs ($model), load $load_before" | tee "$md"
fi
memory_table
echo "load average after the memory table: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -x "$bin/../bench/pcf_bench" ]; then
  echo
  "$bin/../bench/pcf_bench" 100000 11
fi
echo
echo "markdown table: $md"
