#!/usr/bin/env bash
# The whole app beside the floor its stack gives: the real program under Xvfb
# with a private HOME and the fake backend, and, in the same run, a plain
# WebKitGTK window with default settings showing the same built page
# (bench/plain_webview). Measured alike, several runs each, medians:
#   - exec to the page painted on the screen, watched from outside
#     (bench/paint_probe polls the X screen for a colour): with an empty
#     history until its header is painted, with 1,000 history rows until the
#     rows' thumbnails are painted too;
#   - PSS summed over each program's processes after 30 s idle, with an empty
#     history and, for the app, with 1,000 history rows seeded into its store;
#   - with those 1,000 rows, PSS again after the history was used as a user
#     would (bench/history_drive: paged down to its end and back up, a search
#     typed key by key and cleared) and another 30 s idle: what drawing every
#     row whole and letting it go leaves behind (over the empty app, and over
#     the same process before its use);
#   - CPU time the program's processes use over those 30 s (with 1,000 rows,
#     drawing them included).
# Then the page's own figures in Chromium (bench/page_bench.mjs) and the
# store's listing against SQLite's C API (store_bench). Ends with one
# key=value line per figure.
#
# Usage: bench/app_bench.sh [runs]   (default 3; RUNS=1 or QUICK=1 for one)
#   BUILD=build   the build folder (configured with the shell)
#   IDLE=30       seconds of idle before memory and CPU are read
# Run by hand after ./dev.sh build; it needs Xvfb, dbus, sqlite3, chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
RUNS=${1:-${RUNS:-3}}
[[ -n ${QUICK:-} ]] && RUNS=1
IDLE=${IDLE:-30}
HEADER_RGB=7c3aed   # the page header's background
ROW_RGB=1e293b      # a history row's thumbnail, 64 px wide; nothing else has it

APP=${APP:-$BUILD/src/harbinfold}
PLAIN=$BUILD/bench/plain_webview
PROBE=$BUILD/bench/paint_probe
DRIVE=$BUILD/bench/history_drive
BACKEND=$BUILD/bench/fake_backend
STORE_BENCH=$BUILD/bench/store_bench
for f in "$APP" "$PLAIN" "$PROBE" "$DRIVE" "$BACKEND" "$STORE_BENCH" web/dist/index.html; do
  [[ -e $f ]] || { echo "app_bench: $f is missing (build with the shell first)" >&2; exit 1; }
done
APP=$(realpath "$APP")
for tool in Xvfb dbus-run-session sqlite3 node; do
  command -v "$tool" >/dev/null || { echo "app_bench: $tool is missing (./dev.sh deps)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qmv-app-bench-XXXXXX)
XVFB_PID=
BACKEND_PID=
cleanup() {
  [[ -n $BACKEND_PID ]] && kill "$BACKEND_PID" 2>/dev/null || true
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A display of our own.
exec 5> >(cat >"$WORK/display")
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 5>&-
for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/display")"

"$BACKEND" >"$WORK/backend" &
BACKEND_PID=$!
for _ in $(seq 100); do [[ -s $WORK/backend ]] && break; sleep 0.1; done
export QMV_API_URL=$(head -1 "$WORK/backend")
# Everything stays on this machine: the update check meets a closed port.
export https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost

# The process and all its descendants.
tree() {
  local pids=("$1") i=0
  while ((i < ${#pids[@]})); do
    for p in $(ps -o pid= --ppid "${pids[$i]}" 2>/dev/null); do pids+=("$p"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# Sums one figure over processes: $1 names the /proc file, $2 is the awk
# program that prints the figure from it, the rest are the pids.
sum_proc() {
  local file=$1 prog=$2 sum=0 v p; shift 2
  for p in "$@"; do
    v=$(awk "$prog" "/proc/$p/$file" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
pss_kib() { sum_proc smaps_rollup '/^Pss:/ {print $2}' "$@"; }
cpu_ticks() { sum_proc stat '{print $14 + $15}' "$@"; }

# One run: prints "paint_ms pss_kib cpu_ticks", and with $3 = drive a fourth
# figure, the PSS in KiB after the history was used and the program was idle
# again. $1 names the home, $2 the colour and band ("rrggbb:pixels") that tell
# the page is painted; the rest is the command.
measure() {
  local home=$WORK/$1 rgb=${2%:*} band=${2#*:} drive=$3; shift 3
  mkdir -p "$home"
  local out=$WORK/probe.$RANDOM
  # A session bus of the run's own; the program is the bus's only client.
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    dbus-run-session -- "$PROBE" "$rgb" 60000 "$band" -- "$@" >"$out" 2>"$out.err" &
  local wrapper=$!
  for _ in $(seq 600); do grep -q '^first_paint_ms=' "$out" 2>/dev/null && break; sleep 0.1; done
  local paint pid
  paint=$(sed -n 's/^first_paint_ms=//p' "$out")
  pid=$(sed -n 's/^pid=//p' "$out")
  local t0
  t0=$(cpu_ticks $(tree "$pid"))
  sleep "$IDLE"
  local pids
  pids=$(tree "$pid")
  local pss cpu
  pss=$(pss_kib $pids)
  cpu=$(($(cpu_ticks $pids) - t0))
  local used=
  if [[ $drive == drive ]]; then
    "$DRIVE" "$rgb" "$band" >&2 || echo "app_bench: the history could not be driven" >&2
    sleep "$IDLE"
    used=$(pss_kib $(tree "$pid"))
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL $pids 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  echo "${paint:-0} $pss $cpu${used:+ $used}"
}

# 1,000 finished items, written straight into the store's file.
seed() {
  local db=$1
  sqlite3 "$db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO items (id, source_url, title, author, thumbnail, platform, kind, quality, status,
                   file_path, size_bytes, error, created_at, updated_at)
SELECT printf('%d', 1700000000000 + i), 'https://www.youtube.com/watch?v=clip' || i,
       'A reasonably long title for clip number ' || i, 'Some Channel', '', 'youtube',
       CASE WHEN i % 3 = 0 THEN 'audio' ELSE 'video' END,
       CASE WHEN i % 3 = 0 THEN 'mp3' ELSE '1080' END, 'done',
       '/home/user/Downloads/QMV_Downloads/clip ' || i || '.mp4', 12900000 + i, NULL,
       1700000000000 + i * 60000, 1700000000000 + i * 60000
FROM n;
SQL
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR ? v[int((NR + 1) / 2)] : 0)}'; }

HZ=$(getconf CLK_TCK)
: >"$WORK/app0"; : >"$WORK/app1000"; : >"$WORK/floor"
for run in $(seq "$RUNS"); do
  echo "app_bench: run $run of $RUNS" >&2
  measure "floor$run" "$HEADER_RGB:300" - "$PLAIN" "$ROOT/web/dist" >>"$WORK/floor"
  measure "app$run" "$HEADER_RGB:300" - "$APP" >>"$WORK/app0"
  db=$WORK/app$run/data/com.harbinfold/qmv.db
  [[ -e $db ]] || { echo "app_bench: the app made no store at $db" >&2; exit 1; }
  seed "$db"
  measure "app$run" "$ROW_RGB:48" drive "$APP" >>"$WORK/app1000"
done
for f in floor app0 app1000; do
  echo "app_bench: $f (paint ms, PSS KiB, CPU ticks[, PSS KiB after use]): $(tr '\n' ';' <"$WORK/$f")" >&2
done

col() { awk -v c="$1" '{print $c}' "$WORK/$2" | median; }
paint=$(col 1 app0)
paint1000=$(col 1 app1000)
floor_paint=$(col 1 floor)
pss=$(col 2 app0)
floor_pss=$(col 2 floor)
pss1000=$(col 2 app1000)
used1000=$(col 4 app1000)
cpu=$(col 3 app0)
cpu1000=$(col 3 app1000)

echo "app_bench: page figures in Chromium" >&2
page=$(node bench/page_bench.mjs web/dist "$((RUNS + 2))")
echo "app_bench: store listing" >&2
store=$("$STORE_BENCH" 10000)
echo "$store" >&2

awk -v p="$paint" -v p1="$paint1000" -v fp="$floor_paint" -v s="$pss" -v fs="$floor_pss" -v s1="$pss1000" -v u1="$used1000" \
  -v c="$cpu" -v c1="$cpu1000" -v hz="$HZ" 'BEGIN {
  printf "first_paint_ms=%d\nfloor_first_paint_ms=%d\nfirst_paint_ratio=%.2f\n", p, fp, fp ? p / fp : 0
  printf "first_paint1000_ms=%d\nfirst_paint_history_ratio=%.2f\n", p1, p ? p1 / p : 0
  printf "idle_pss_mib=%.1f\nfloor_idle_pss_mib=%.1f\nidle_pss_ratio=%.2f\n", s / 1024, fs / 1024, fs ? s / fs : 0
  printf "history1000_extra_pss_mib=%.1f\nhistory1000_scrolled_extra_pss_mib=%.1f\n", (s1 - s) / 1024, (u1 - s) / 1024
  # The same process before and after use: what the use itself left behind.
  printf "history1000_use_growth_pss_mib=%.1f\n", (u1 - s1) / 1024
  printf "idle_cpu_s=%.2f\nhistory1000_cpu_s=%.2f\n", c / hz, c1 / hz
}'
echo "$page"
echo "$store" | grep '^store_list_ratio='
