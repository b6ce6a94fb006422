#!/usr/bin/env bash
# Direct download against its peers, on a real disk and on tmpfs: files from
# one loopback nginx, fetched by fetch_direct (through qmv_fetch_once), curl,
# curl followed by a sync of the file, and aria2c -x1 -s1 and wget where they
# are installed. Each case runs once as a warm-up, then RUNS times; the
# figures are medians of wall time, MiB/s, CPU seconds and peak RSS. Then four
# downloads at once and 100 files of 1 MiB one after another, both on the
# disk. Run by hand; never part of the tests.
#
#   bench/fetch_bench.sh              1 GiB, 5 runs after a warm-up
#   SIZE_MIB=256 RUNS=3 bench/fetch_bench.sh
#   DISK_DIR=/some/folder bench/fetch_bench.sh
#   ONLY='disk:(ours|curl)' bench/fetch_bench.sh    only the cases whose label matches
#   FETCH_BIN=/path/to/qmv_fetch_once bench/fetch_bench.sh   time that build instead
#
# fetch_direct only reports success once the file's data is on the disk, so
# the fair peer on a disk is curl plus a sync of its file; curl without the
# sync is the bar for raw speed. Every timed run starts with the disk idle:
# a sync outside the timing writes back whatever the previous run left dirty.
#
# The last lines are key=value figures (ours against curl, all on the disk):
#   disk_throughput_ratio         curl wall / ours wall
#   disk_synced_throughput_ratio  (curl + sync) wall / ours wall
#   disk_cpu_ratio                ours CPU / curl CPU
#   parallel4_ratio               (4 curls + sync) wall / 4 of ours wall
#   small_files_ratio             curl wall / ours wall for the 100 files
#   peak_rss_mib                  the largest peak RSS of any run of ours
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
SMALL_COUNT=${SMALL_COUNT:-100}
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DISK_DIR=${DISK_DIR:-/var/tmp}
TMPFS_DIR=${TMPFS_DIR:-/dev/shm}

for tool in nginx curl sync /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "fetch_bench: $tool is missing (./dev.sh deps)" >&2; exit 1; }
done
PEERS=(curl curl_sync)
command -v aria2c >/dev/null && PEERS+=(aria)
command -v wget >/dev/null && PEERS+=(wget)

fs_type() { df --output=fstype "$1" | tail -n 1; }
[[ $(fs_type "$DISK_DIR") != tmpfs ]] || { echo "fetch_bench: $DISK_DIR is tmpfs, not a disk" >&2; exit 1; }
[[ $(fs_type "$TMPFS_DIR") == tmpfs ]] || { echo "fetch_bench: $TMPFS_DIR is not tmpfs" >&2; exit 1; }

# The sources and the server live on tmpfs, so reading them costs no disk.
WORK=$(mktemp -d "$TMPFS_DIR/qmv-fetch-bench.XXXXXX")
DISK_WORK=$(mktemp -d "$DISK_DIR/qmv-fetch-bench.XXXXXX")
NGINX_PID=
cleanup() {
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK" "$DISK_WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/out" "$WORK/logs" "$WORK/times" "$DISK_WORK/out"
declare -A OUT=([disk]=$DISK_WORK/out [tmpfs]=$WORK/out)

if [[ -n ${FETCH_BIN:-} ]]; then
  FETCH=$FETCH_BIN  # a qmv_fetch_once built elsewhere, e.g. from an older commit
else
  echo "building qmv_fetch_once (Release) in $BUILD" >&2
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMV_COMPONENTS_ONLY=ON >/dev/null
  cmake --build "$BUILD" --target qmv_fetch_once >/dev/null
  FETCH=$BUILD/components/qmv-fetch/qmv_fetch_once
fi

echo "making a $SIZE_MIB MiB and a 1 MiB source file" >&2
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/media.bin"
head -c 1048576 /dev/urandom >"$WORK/www/small.bin"
chmod 644 "$WORK/www/"*.bin

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root;
error_log $WORK/logs/error.log;
pid $WORK/logs/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/logs;
  proxy_temp_path $WORK/logs;
  fastcgi_temp_path $WORK/logs;
  uwsgi_temp_path $WORK/logs;
  scgi_temp_path $WORK/logs;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
}
EOF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT/media.bin"
SMALL_URL="http://127.0.0.1:$PORT/small.bin"
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$URL" && break; sleep 0.05; done

# One download of url into out by tool.
fetch_with() {
  local tool=$1 url=$2 out=$3
  case $tool in
    ours) "$FETCH" "$url" "$out" >/dev/null ;;
    curl) curl -sS -o "$out" "$url" ;;
    curl_sync) curl -sS -o "$out" "$url" && sync "$out" ;;
    aria) aria2c -q -x1 -s1 --allow-overwrite=true --auto-file-renaming=false \
            --file-allocation=none -d "$(dirname "$out")" -o "$(basename "$out")" "$url" ;;
    wget) wget -q -O "$out" "$url" ;;
  esac
}
export -f fetch_with
export FETCH

# Cases; each prints nothing and leaves its files in the output folder.
one() { fetch_with "$1" "$URL" "$2/$1.bin"; }
four() {
  local i
  for i in 1 2 3 4; do fetch_with "${1%_sync}" "$URL" "$2/$1.$i.bin" & done
  wait
  [[ $1 != *_sync ]] || sync "$2/$1".*.bin
}
small() {
  local i
  for i in $(seq "$SMALL_COUNT"); do fetch_with "$1" "$SMALL_URL" "$2/$1.$i.bin"; done
}
export -f one four small
export URL SMALL_URL SMALL_COUNT

# One timed run: "wall user sys maxrss_kib" appended to times/<label>, after
# checking that every file arrived whole.
measure() {
  local label=$1 case=$2 tool=$3 out=$4 want=$5 count=$6
  rm -rf "${out:?}/"*
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/times/last" bash -c "$case $tool $out"
  local got
  got=$(find "$out" -maxdepth 1 -type f -size "${want}c" | wc -l)
  [[ $got == "$count" ]] || { echo "fetch_bench: $label: $got of $count files whole" >&2; exit 1; }
  cat "$WORK/times/last" >>"$WORK/times/$label"
}

# label case tool folder bytes-per-file files
CASES=()
for where in disk tmpfs; do
  for tool in ours "${PEERS[@]}"; do
    CASES+=("$where:$tool one $tool ${OUT[$where]} $((SIZE_MIB * 1048576)) 1")
  done
done
CASES+=("disk:4x_ours four ours ${OUT[disk]} $((SIZE_MIB * 1048576)) 4")
CASES+=("disk:4x_curl_sync four curl_sync ${OUT[disk]} $((SIZE_MIB * 1048576)) 4")
CASES+=("disk:${SMALL_COUNT}x1MiB_ours small ours ${OUT[disk]} 1048576 $SMALL_COUNT")
CASES+=("disk:${SMALL_COUNT}x1MiB_curl small curl ${OUT[disk]} 1048576 $SMALL_COUNT")
CASES+=("disk:${SMALL_COUNT}x1MiB_curl_sync small curl_sync ${OUT[disk]} 1048576 $SMALL_COUNT")
# The same on tmpfs, where no sync costs anything: what is left is the
# per-file work of the programs themselves.
CASES+=("tmpfs:${SMALL_COUNT}x1MiB_ours small ours ${OUT[tmpfs]} 1048576 $SMALL_COUNT")
CASES+=("tmpfs:${SMALL_COUNT}x1MiB_curl small curl ${OUT[tmpfs]} 1048576 $SMALL_COUNT")

if [[ -n ${ONLY:-} ]]; then
  kept=()
  for spec in "${CASES[@]}"; do [[ ${spec%% *} =~ ^($ONLY)$ ]] && kept+=("$spec"); done
  CASES=("${kept[@]}")
fi
for spec in "${CASES[@]}"; do
  read -r label case tool out want count <<<"$spec"
  echo "warm-up: $label" >&2
  measure "$label" "$case" "$tool" "$out" "$want" "$count"
  : >"$WORK/times/$label"
done
for i in $(seq "$RUNS"); do
  for spec in "${CASES[@]}"; do
    read -r label case tool out want count <<<"$spec"
    echo "run $i: $label" >&2
    measure "$label" "$case" "$tool" "$out" "$want" "$count"
  done
done
rm -rf "${OUT[disk]:?}/"* "${OUT[tmpfs]:?}/"*

python3 - "$WORK/times" "$SIZE_MIB" "$SMALL_COUNT" "$RUNS" "$DISK_DIR" "$(fs_type "$DISK_DIR")" \
  "${CASES[@]%% *}" <<'EOF'
import statistics, sys
folder, size_mib, small, runs, disk_dir, disk_fs = sys.argv[1:7]
labels = sys.argv[7:]
size_mib, small = float(size_mib), int(small)
rows, rss_ours = {}, []
for label in labels:
    lines = [list(map(float, l.split())) for l in open(f"{folder}/{label}") if l.strip()]
    mib = size_mib * (4 if "4x_" in label else 1)
    if "1MiB" in label:
        mib = float(small)
    rows[label] = (statistics.median(r[0] for r in lines), mib,
                   statistics.median(r[1] + r[2] for r in lines),
                   statistics.median(r[3] for r in lines) / 1024)
    if "ours" in label:
        rss_ours += [r[3] / 1024 for r in lines]
print(f"disk: {disk_dir} ({disk_fs}); tmpfs for the sources and the tmpfs cases")
print(f"{size_mib:.0f} MiB over loopback nginx, medians of {runs} runs after a warm-up")
print(f"{'':28} {'wall s':>8} {'MiB/s':>9} {'CPU s':>7} {'RSS MiB':>8}")
for label, (wall, mib, cpu, rss) in rows.items():
    print(f"{label:28} {wall:8.3f} {mib / wall:9.1f} {cpu:7.3f} {rss:8.1f}")
def ratio(key, top, bottom, column=0):
    if top in rows and bottom in rows:
        print(f"{key}={rows[top][column] / rows[bottom][column]:.3f}")
ratio("disk_throughput_ratio", "disk:curl", "disk:ours")
ratio("disk_synced_throughput_ratio", "disk:curl_sync", "disk:ours")
ratio("disk_cpu_ratio", "disk:ours", "disk:curl", 2)
ratio("parallel4_ratio", "disk:4x_curl_sync", "disk:4x_ours")
ratio("small_files_ratio", f"disk:{small}x1MiB_curl", f"disk:{small}x1MiB_ours")
if rss_ours:
    print(f"peak_rss_mib={max(rss_ours):.1f}")
EOF
