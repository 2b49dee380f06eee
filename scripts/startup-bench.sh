#!/usr/bin/env bash
# Prints how long the command takes to start and do a small job, beside
# libjpeg's cjpeg -version, the start-up of a plain C tool: the figure to
# compare with when one process runs per file (find -exec, xargs).
#
#   scripts/startup-bench.sh                 # build/native's roundcorners
#   ROUNDS=9 RUNS=400 scripts/startup-bench.sh path/to/roundcorners
#
# Each command runs RUNS times under perf stat, in ROUNDS rounds that take
# the commands in turn, so that each meets the same background load; each
# figure is the fastest round's mean, with the median round's beside it to
# show how noisy the machine was. cpu is the process's CPU time (task-clock:
# the loader, initialisers and page faults included, waiting for a core
# that others hold not); wall is the time from start to exit.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BINARY="${1:-$ROOT/build/native/host/roundcorners}"
ROUNDS="${ROUNDS:-5}"
RUNS="${RUNS:-200}"
command -v perf >/dev/null || { echo "startup-bench: needs perf (Debian's linux-perf)" >&2; exit 1; }
[ -x "$BINARY" ] || { echo "startup-bench: no program at $BINARY (build it: scripts/build.sh native)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Opaque RGB PNGs of a plain colour, made here so the figures do not depend
# on a sample's compression.
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys, zlib
def png(path, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((40, 120, 200)) * size for _ in range(size))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
png(sys.argv[1] + "/tiny.png", 64)
png(sys.argv[1] + "/avatar.png", 512)
EOF
# And the same small size cut from a camera photograph (scripts/real-photos.sh),
# its metadata left out, as a PNG and a JPEG of quality 85: a photograph's
# rows cost zlib and libpng more than a plain colour's.
/usr/bin/python3 - "$("$ROOT/scripts/real-photos.sh")/abstract/Elephants_5640x3172.jpg" "$work/photo.png" <<'EOF2'
import sys
from PIL import Image
crop = Image.open(sys.argv[1]).resize((128, 72)).crop((30, 4, 94, 68))
crop.save(sys.argv[2])
crop.save(sys.argv[2][:-4] + ".jpg", quality=85)
EOF2
"$BINARY" "$work/tiny.png" --radius 8 --format webp -o "$work/tiny.webp"
"$BINARY" "$work/tiny.png" --radius 8 --format avif -o "$work/tiny.avif"

names=() commands=()
add() { names+=("$1"); commands+=("$2"); }
if command -v cjpeg >/dev/null; then add "cjpeg -version" "cjpeg -version"; fi
add "roundcorners --version" "'$BINARY' --version"
add "64x64 PNG to stdout" "'$BINARY' '$work/tiny.png' --radius 8 -o -"
add "64x64 PNG to a file" "'$BINARY' '$work/tiny.png' --radius 8 -o '$work/out.png'"
add "64x64 photo PNG, stdout" "'$BINARY' '$work/photo.png' --radius 8 -o -"
add "64x64 photo PNG, a file" "'$BINARY' '$work/photo.png' --radius 8 -o '$work/out.png'"
add "64x64 photo JPEG, stdout" "'$BINARY' '$work/photo.jpg' --radius 8 -o -"
add "512x512 PNG to stdout" "'$BINARY' '$work/avatar.png' --radius 64 -o -"
add "64x64 WebP to stdout" "'$BINARY' '$work/tiny.webp' --radius 8 -o -"
add "64x64 AVIF to stdout" "'$BINARY' '$work/tiny.avif' --radius 8 -o -"

# One round of one command: "cpu wall" in milliseconds.
measure() {
    eval "perf stat -r $RUNS -- $1" 2>&1 >/dev/null |
        awk '/task-clock/ { cpu = $1 } /seconds time elapsed/ { wall = $1 * 1000 } END { printf "%s %.3f\n", cpu, wall }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$work/results"
for ((round = 0; round < ROUNDS; round++)); do
    for i in "${!commands[@]}"; do echo "$i $(measure "${commands[$i]}")" >>"$results"; done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "($ROUNDS rounds of $RUNS runs; the fastest round's mean, and the median round's)"
printf '%-24s %9s %9s %9s %9s %10s\n' "" "cpu ms" "median" "wall ms" "median" "wall/cjpeg"
for i in "${!commands[@]}"; do
    awk -v i="$i" '$1 == i { print $2, $3 }' "$results" | /usr/bin/python3 -c '
import statistics, sys
name, reference = sys.argv[1], sys.argv[2]
rounds = [tuple(map(float, line.split())) for line in sys.stdin]
cpu, wall = [r[0] for r in rounds], [r[1] for r in rounds]
ratio = "%.2f" % (min(wall) / float(reference)) if reference != "-" else "-"
print("%-24s %9.2f %9.2f %9.2f %9.2f %10s" % (name, min(cpu), statistics.median(cpu), min(wall), statistics.median(wall), ratio))
' "${names[$i]}" "$(if [ "${names[0]}" = "cjpeg -version" ]; then awk '$1 == 0 { print $3 }' "$results" | sort -g | head -1; else echo -; fi)"
done
