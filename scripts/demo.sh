#!/usr/bin/env bash
# Chops a small sample trace that this script writes itself, plain and gzip-compressed, and
# shows what came out. Usage: scripts/demo.sh BIN_DIR
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kmt-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Two threads over 0..1000 ns: states, events (one with two pairs), messages both ways, one
# unparsable line that the tool reports and leaves out.
cat > sample.prv <<'EOF'
#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)
1:1:1:1:1:0:150:1
1:2:1:1:2:0:90:1
2:1:1:1:1:100:50000001:31
1:2:1:1:2:90:420:2
1:1:1:1:1:150:380:2
2:1:1:1:1:150:50000001:0:50000002:7
3:1:1:1:1:160:165:2:1:1:2:240:250:1024:17
2:2:1:1:2:240:50000001:31
1:1:1:1:1:380:640:1
3:2:1:1:2:300:305:1:1:1:1:360:370:512:18
2:1:1:1:1:400:50000001:32
1:2:1:1:2:420:700:1
2:2:1:1:2:500:50000001:0
1:2:1:1:2:505:x:1
3:1:1:1:1:520:525:2:1:1:2:610:612:2048:19
1:1:1:1:1:640:1000:2
2:1:1:1:1:650:50000001:0
1:2:1:1:2:700:1000:2
2:2:1:1:2:900:50000002:3
EOF
cat > sample.pcf <<'EOF'
DEFAULT_OPTIONS

LEVEL               THREAD
UNITS               NANOSEC

STATES
0    Idle
1    Running
2    Waiting a message

EVENT_TYPE
0    50000001    MPI Point-to-point
VALUES
0      Outside MPI
31     MPI_Send
32     MPI_Recv

EVENT_TYPE
0    50000002    Iteration
EOF
cat > sample.row <<'EOF'
LEVEL THREAD SIZE 2
THREAD 1.1.1
THREAD 1.1.2
EOF
gzip -k -6 sample.prv
mv sample.prv.gz packed.prv.gz
cp sample.pcf packed.pcf
cp sample.row packed.row

show() { printf '\n$ %s\n' "$*"; "$@"; }

echo "Sample trace in $work:"
cat sample.prv
show "$bin/kmt" tallar --start 200 --end 600 sample.prv
echo
echo "sample.chop.prv (records of [200, 600]; crossing states kept whole):"
cat sample.chop.prv
show "$bin/kmt" tallar --start 200 --end 600 --break-state --sufix cut --compress sample.prv
echo
echo "sample.cut.prv.gz, decompressed (crossing states cut at the window's edges):"
gzip -dc sample.cut.prv.gz
show "$bin/kmt" chop -s 200 -e 600 --discard-first-state --discard-last-state packed.prv.gz
echo
echo "packed.chop.prv.gz, decompressed (a gzip input gives a gzip output):"
gzip -dc packed.chop.prv.gz
echo
echo "Files written:"
ls -l -- *.chop.* *.cut.*
