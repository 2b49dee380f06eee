#!/usr/bin/env bash
# roundcorners serve against the usual Node.js service over sharp (libvips),
# same machine, same pictures, same load: wrk at 1, 8 and 64 connections
# POSTing a 512 x 512 JPEG avatar at radius 64 and a 1920 x 1080 PNG
# screenshot at radius 24. The avatar is cut from a camera photograph (the
# square middle of Debian's mate-backgrounds' Elephants_5640x3172.jpg, a Sony
# RX100 IV photo, fetched by scripts/real-photos.sh), made 512 x 512 by PIL
# (Lanczos) and written by libjpeg-turbo's cjpeg at quality 85, 4:2:0,
# baseline; a made avatar (gradients, shapes and grain) is a second row, to
# show how much a picture's detail changes the figures. Prints, for each, requests per second, p50 and p99
# latency and the server's peak resident memory (VmHWM of a server started
# for that run alone), the server's CPU time per request (user and system, all
# threads: what a busy machine changes least), and roundcorners' figures over
# sharp's, as a Markdown table (docs/serve.md shows one).
#
#   scripts/compare-serve.sh                 # 10 s a run
#   DURATION=4 scripts/compare-serve.sh      # shorter runs
#   PROGRAM=path/to/roundcorners CONNECTIONS="8 64" PICTURES=photo-avatar.jpg scripts/compare-serve.sh
#
# PROGRAM: another build of roundcorners (then nothing is installed or
# built); CONNECTIONS and PICTURES: a part of the runs (photo-avatar.jpg,
# avatar.jpg, screenshot.png).
#
# sharp is installed from npm into build/compare-serve/ (never into the
# product). Its server is the recipe such services use: an SVG rounded
# rectangle composited as a dest-in mask, flattened onto the background,
# written in the input's format (JPEG at quality 92, roundcorners' default;
# PNG at zlib level 6, as roundcorners writes it). Both servers use every core;
# roundcorners serve keeps its requests' folders where TMPDIR says, as it
# would run (/tmp by default). The two servers take turns, picture by
# picture and connection count by connection count, so that both meet the
# same background load; the load average is printed with each table.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
DURATION=${DURATION:-10}
WORK="$ROOT/build/compare-serve"
CONNECTIONS=${CONNECTIONS:-1 8 64}
PICTURES=${PICTURES:-photo-avatar.jpg avatar.jpg screenshot.png}
mkdir -p "$WORK"

if [ -z "${PROGRAM:-}" ]; then
    scripts/install-deps.sh
    scripts/build.sh native >/dev/null
    PROGRAM="$ROOT/build/native/host/roundcorners"
fi
PHOTOS="$(scripts/real-photos.sh)"
if ! command -v cjpeg >/dev/null; then
    echo "installing libjpeg-turbo-progs (cjpeg, for the avatar)" >&2
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libjpeg-turbo-progs >/dev/null
fi
if [ ! -d "$WORK/node_modules/sharp" ]; then
    echo "installing sharp from npm into $WORK" >&2
    (cd "$WORK" && npm install --no-audit --no-fund --loglevel=error sharp >/dev/null)
fi
SHARP_VERSION="$(node -p 'require(process.argv[1]).version' "$WORK/node_modules/sharp/package.json")"
SHARP_VERSION+=" (libvips $(cd "$WORK" && node -p 'require("sharp").versions.vips'))"

cat > "$WORK/sharp-server.js" <<'EOF'
// POST /round?radius=N with the image as the body: the usual sharp recipe.
const http = require("http");
const sharp = require("sharp");
const port = Number(process.argv[2]);
http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
        try {
            const radius = Number(new URL(request.url, "http://x").searchParams.get("radius") || 20);
            const input = Buffer.concat(chunks);
            const { width, height, format } = await sharp(input).metadata();
            const mask = Buffer.from(`<svg width="${width}" height="${height}"><rect x="0" y="0" ` +
                `width="${width}" height="${height}" rx="${radius}" ry="${radius}"/></svg>`);
            let image = sharp(input).composite([{ input: mask, blend: "dest-in" }]).flatten({ background: "#ffffff" });
            image = format === "jpeg" ? image.jpeg({ quality: 92 }) : image.png({ compressionLevel: 6 });
            const output = await image.toBuffer();
            response.writeHead(200, { "Content-Type": "image/" + format, "Content-Length": output.length });
            response.end(output);
        } catch (error) {
            response.writeHead(422, { "Content-Type": "text/plain" });
            response.end(String(error) + "\n");
        }
    });
}).listen(port, "127.0.0.1");
EOF

cat > "$WORK/post.lua" <<'EOF'
-- POSTs the file BODY names; prints one RESULT line at the end.
local file = assert(io.open(os.getenv("BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*all")
file:close()
wrk.headers["Content-Type"] = "application/octet-stream"
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %.1f %.2f %.2f %d %d\n", summary.requests,
        summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
        latency:percentile(99) / 1000, e.connect + e.read + e.write + e.timeout, e.status))
end
EOF

# The pictures: the avatar cut from the photograph; a made avatar (soft
# gradients, shapes and grain), JPEG-compressed by roundcorners itself at
# quality 92 without rounding; and a screenshot (flat panels, lines of "text").
/usr/bin/python3 - "$WORK" "$PHOTOS/abstract/Elephants_5640x3172.jpg" <<'EOF'
import random, struct, sys, zlib
from PIL import Image
work = sys.argv[1]
photo = Image.open(sys.argv[2]).convert("RGB")
side = min(photo.size)
left, top = (photo.width - side) // 2, (photo.height - side) // 2
photo.crop((left, top, left + side, top + side)).resize((512, 512), Image.LANCZOS).save(work + "/photo-avatar.ppm")
def png(path, width, height, pixel_rows):
    raw = b"".join(b"\0" + row for row in pixel_rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
random.seed(7)
def avatar_row(y):
    row = bytearray()
    for x in range(512):
        d = ((x - 256) ** 2 + (y - 200) ** 2) ** 0.5
        face = d < 150
        base = (225, 180, 150) if face else (70 + y // 6, 110 + x // 8, 160)
        n = random.randint(-9, 9)
        row += bytes(max(0, min(255, int(c + n - (d // 40 if face else 0)))) for c in base)
    return bytes(row)
png(work + "/avatar.png", 512, 512, [avatar_row(y) for y in range(512)])
def screen_row(y):
    if y < 40:
        return bytes((40, 44, 52)) * 1920
    if y % 24 in (6, 7, 8, 9, 10, 11) and 60 < y < 1040:
        words = bytearray()
        for x in range(1920):
            on = 300 < x < 1700 and (x // 7 + y // 24) % 11 not in (0, 5) and x % 7 < 5
            words += bytes((30, 30, 30)) if on else bytes((250, 250, 250))
        return bytes(words)
    return bytes((250, 250, 250)) * 280 + bytes((235, 238, 242)) * 20 + bytes((250, 250, 250)) * 1620
png(work + "/screenshot.png", 1920, 1080, [screen_row(y) for y in range(1080)])
EOF
cjpeg -quality 85 -sample 2x2 -outfile "$WORK/photo-avatar.jpg" "$WORK/photo-avatar.ppm"
"$PROGRAM" "$WORK/avatar.png" --radius 0 --format jpeg --quality 92 -o "$WORK/avatar.jpg" -q

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_listening() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    echo "the server on port $1 did not start" >&2
    return 1
}

# The process's user and system time so far, in clock ticks (all its threads).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run SERVER IMAGE RADIUS CONNECTIONS: one line "server image connections
# requests requests/s p50 p99 errors non2xx peak-kB cpu-ticks".
run() {
    local server=$1 image=$2 radius=$3 connections=$4 port pid
    port=$(free_port)
    if [ "$server" = roundcorners ]; then
        "$PROGRAM" serve --listen "127.0.0.1:$port" --max-queue 4096 --max-connections 1024 \
            2>/dev/null &
    else
        node "$WORK/sharp-server.js" "$port" &
    fi
    pid=$!
    wait_listening "$port"
    local url="http://127.0.0.1:$port/round?radius=$radius"
    local threads=$((connections < 2 ? 1 : 2))
    BODY="$WORK/$image" wrk -t1 -c1 -d1s -s "$WORK/post.lua" "$url" >/dev/null  # warm up
    local cpu_before cpu_after
    cpu_before=$(cpu_ticks "$pid")
    local result
    result=$(BODY="$WORK/$image" wrk -t"$threads" -c"$connections" -d"${DURATION}s" --timeout 30s \
        -s "$WORK/post.lua" "$url" | grep '^RESULT')
    local peak
    peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    cpu_after=$(cpu_ticks "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$server $image $connections ${result#RESULT } $peak $((cpu_after - cpu_before))"
}

RESULTS="$WORK/results.txt"
: > "$RESULTS"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
for picture in $PICTURES; do
    radius=64
    [ "$picture" = screenshot.png ] && radius=24
    set -- "$picture" "$radius"
    for connections in $CONNECTIONS; do
        for server in roundcorners sharp; do
            echo "== $server $1 radius $2, $connections connections; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
            run "$server" "$1" "$2" "$connections" | tee -a "$RESULTS" >&2
        done
    done
done

echo
echo "sharp $SHARP_VERSION; $(nproc) cores; ${DURATION} s a run; $(date -u +%Y-%m-%d);" \
    "TMPDIR ${TMPDIR:-unset (/tmp)}; load average $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
/usr/bin/python3 - "$RESULTS" <<'EOF'
import os, sys
rows = {}
for line in open(sys.argv[1]):
    server, image, connections, requests, rps, p50, p99, errors, non2xx, peak, ticks = line.split()
    cpu_ms = int(ticks) * 1000 / os.sysconf("SC_CLK_TCK") / max(1, int(requests))
    rows[(image, int(connections), server)] = (float(rps), float(p50), float(p99), int(errors), int(non2xx),
                                               int(peak) / 1024, cpu_ms)
print("| picture | connections | roundcorners req/s | sharp req/s | × | roundcorners p50 / p99 ms |"
      " sharp p50 / p99 ms | p99 ÷ | roundcorners MB | sharp MB | memory ÷ | CPU ms a request (ours / sharp) |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for image, name in (("photo-avatar.jpg", "512×512 JPEG photo, r 64"), ("avatar.jpg", "512×512 JPEG made, r 64"),
                    ("screenshot.png", "1920×1080 PNG, r 24")):
    for connections in (1, 8, 64):
        if (image, connections, "sharp") not in rows:
            continue
        ours, theirs = rows[(image, connections, "roundcorners")], rows[(image, connections, "sharp")]
        flag = "" if ours[3] + ours[4] + theirs[3] + theirs[4] == 0 else " (errors: %d/%d, %d/%d)" % (
            ours[3], ours[4], theirs[3], theirs[4])
        print("| %s | %d | %.0f | %.0f | %.1f | %.1f / %.1f | %.1f / %.1f | %.2f | %.0f | %.0f | %.2f | %.1f / %.1f |%s" % (
            name, connections, ours[0], theirs[0], ours[0] / theirs[0], ours[1], ours[2], theirs[1], theirs[2],
            ours[2] / theirs[2], ours[5], theirs[5], ours[5] / theirs[5], ours[6], theirs[6], flag))
EOF
