#!/usr/bin/env bash
# Direct download against its peers: one file from one loopback nginx,
# fetched by fetch_direct (through qmv_fetch_once), curl and aria2c -x1 -s1.
# Prints medians of wall time, MiB/s, CPU seconds and peak RSS, and the
# ratios ours/curl. Run by hand; never part of the tests.
#
#   bench/fetch_bench.sh            1 GiB, 5 runs after a warm-up
#   SIZE_MIB=256 RUNS=3 bench/fetch_bench.sh
#
# Files live on /dev/shm when it exists, so the disk does not decide the
# figures (there the final sync of the partial file costs nothing either).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
BUILD=${BUILD_DIR:-$ROOT/build-bench}

for tool in nginx curl aria2c /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "fetch_bench: $tool is missing (./dev.sh deps)" >&2; exit 1; }
done

base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$base/qmv-fetch-bench.XXXXXX")
NGINX_PID=
cleanup() {
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/out" "$WORK/logs" "$WORK/times"

echo "building qmv_fetch_once (Release) in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMV_COMPONENTS_ONLY=ON >/dev/null
cmake --build "$BUILD" --target qmv_fetch_once >/dev/null
FETCH=$BUILD/components/qmv-fetch/qmv_fetch_once

echo "making a $SIZE_MIB MiB source file" >&2
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/media.bin"
chmod 644 "$WORK/www/media.bin"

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
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$URL" && break; sleep 0.05; done

# One timed run of a command: "wall user sys maxrss_kib" appended to times/<name>.
measure() {
  local name=$1
  shift
  rm -f "$WORK/out/"*
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/times/last" "$@" >/dev/null
  local got
  got=$(stat -c %s "$WORK/out/$name.bin")
  [[ $got == $((SIZE_MIB * 1048576)) ]] || { echo "fetch_bench: $name saved $got bytes" >&2; exit 1; }
  cat "$WORK/times/last" >>"$WORK/times/$name"
}

run() {
  case $1 in
    ours) measure ours "$FETCH" "$URL" "$WORK/out/ours.bin" ;;
    curl) measure curl curl -sS -o "$WORK/out/curl.bin" "$URL" ;;
    aria) measure aria aria2c -q -x1 -s1 --allow-overwrite=true --auto-file-renaming=false \
            --file-allocation=none -d "$WORK/out" -o aria.bin "$URL" ;;
  esac
}

for name in ours curl aria; do
  echo "warm-up: $name" >&2
  run "$name"
  : >"$WORK/times/$name"
done
for i in $(seq "$RUNS"); do
  for name in ours curl aria; do
    echo "run $i: $name" >&2
    run "$name"
  done
done

python3 - "$WORK/times" "$SIZE_MIB" <<'EOF'
import statistics, sys
folder, size_mib = sys.argv[1], float(sys.argv[2])
rows = {}
for name in ("ours", "curl", "aria"):
    runs = [list(map(float, l.split())) for l in open(f"{folder}/{name}") if l.strip()]
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] + r[2] for r in runs)
    rss = statistics.median(r[3] for r in runs) / 1024
    rows[name] = (wall, size_mib / wall, cpu, rss)
label = {"ours": "fetch_direct", "curl": "curl", "aria": "aria2c -x1 -s1"}
print(f"{size_mib:.0f} MiB over loopback nginx, medians of {len(runs)} runs")
print(f"{'':16} {'wall s':>8} {'MiB/s':>9} {'CPU s':>7} {'RSS MiB':>8}")
for name, (wall, rate, cpu, rss) in rows.items():
    print(f"{label[name]:16} {wall:8.3f} {rate:9.1f} {cpu:7.3f} {rss:8.1f}")
o, c = rows["ours"], rows["curl"]
print(f"ours/curl: throughput {o[1] / c[1]:.3f} (target >= 0.95), "
      f"CPU {o[2] / c[2]:.3f} (target <= 1.2), peak RSS {o[3]:.1f} MiB (target < 32)")
EOF
