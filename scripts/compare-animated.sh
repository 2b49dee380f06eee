#!/usr/bin/env bash
# Rounds the corners of the same animation, as GIF and as animated WebP, with
# roundcorners, sharp and ImageMagick, and prints for each: the median wall
# time over the runs, the peak memory (the largest max RSS from /usr/bin/time
# over the runs), the output's size and its size over the input's, and
# roundcorners' time and memory over each peer's.
#
#   scripts/compare-animated.sh                 # 100 frames of 480x270, radius 24
#   scripts/compare-animated.sh --runs 9 --frames 200
#
# Options: --runs N (default 5); --frames N (100); --radius R (24);
# --no-sharp, --no-imagemagick skip a peer.
#
# The animation: N crops of 480 x 270 panning across a real camera
# photograph (Debian's mate-backgrounds, which scripts/real-photos.sh fetches
# into build/photos), 40 ms a frame, looping
# for ever. The GIF is ImageMagick's (a palette of its own for each frame),
# shrunk with gifsicle -O2 as a web site would serve it; the WebP is
# img2webp's, lossy at quality 80.
#
# Every command makes the corners transparent, the one way all three round
# an animation alike:
#   roundcorners --transparent --radius R
#   sharp: sharp(input, {animated: true}) with an SVG of one rounded
#          rectangle a frame composited as a dest-in mask, written as the
#          input's kind (GIF: sharp's defaults; WebP: quality 80)
#   ImageMagick: -coalesce, a rounded-rectangle mask composited on every
#          frame (DstIn), -layers optimize
# sharp is installed with npm into build/compare-animated/sharp, never into
# the product. Installs imagemagick, gifsicle, webp and time when missing.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

RUNS=5 FRAMES=100 RADIUS=24 SHARP=1 IMAGEMAGICK=1
usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) RUNS=$2; shift 2 ;;
    --frames) FRAMES=$2; shift 2 ;;
    --radius) RADIUS=$2; shift 2 ;;
    --no-sharp) SHARP=0; shift ;;
    --no-imagemagick) IMAGEMAGICK=0; shift ;;
    *) usage ;;
    esac
done
WIDTH=480 HEIGHT=270

missing=()
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/gifsicle ] || missing+=(gifsicle)
[ -x /usr/bin/img2webp ] || missing+=(webp)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# ImageMagick as Debian installs it: another convert may come first in PATH.
CONVERT=/usr/bin/convert

[ -f build/native/CMakeCache.txt ] || cmake --preset native >/dev/null
cmake --build build/native --target roundcorners -j"$(nproc)" >/dev/null
RC="$ROOT/build/native/host/roundcorners"
WORK="$ROOT/build/compare-animated"
mkdir -p "$WORK"
SETTINGS="$(mktemp -d "$WORK/.settings.XXXXXX")"  # empty: the run's values only
trap 'rm -rf "$SETTINGS"' EXIT
log() { printf '[%3d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# The photograph, from Debian's archive (scripts/real-photos.sh).
PHOTO="$(scripts/real-photos.sh)/abstract/Elephants_3840x2160.jpg"
[ -f "$PHOTO" ] || { echo "no Elephants_3840x2160.jpg in mate-backgrounds" >&2; exit 1; }

# The animation: the photo at 1440 x 810, FRAMES crops of 480 x 270 moving
# from its top-left corner to its bottom-right one.
GIF="$WORK/pan-$FRAMES.gif" WEBP="$WORK/pan-$FRAMES.webp"
if [ ! -f "$GIF" ] || [ ! -f "$WEBP" ]; then
    log "making $FRAMES frames of ${WIDTH}x$HEIGHT from $(basename "$PHOTO")"
    FRAMES_DIR="$WORK/.frames"
    rm -rf "$FRAMES_DIR"
    mkdir -p "$FRAMES_DIR"
    $CONVERT "$PHOTO" -resize 1440x810! "$FRAMES_DIR/photo.ppm"
    for ((i = 0; i < FRAMES; i++)); do
        x=$(((1440 - WIDTH) * i / (FRAMES - 1))) y=$(((810 - HEIGHT) * i / (FRAMES - 1)))
        printf -v name '%s/f%04d.png' "$FRAMES_DIR" "$i"
        $CONVERT "$FRAMES_DIR/photo.ppm" -crop "${WIDTH}x$HEIGHT+$x+$y" +repage "$name"
    done
    $CONVERT -delay 4 -loop 0 "$FRAMES_DIR"/f*.png "$FRAMES_DIR/pan.gif"
    gifsicle -O2 "$FRAMES_DIR/pan.gif" -o "$GIF"
    img2webp -loop 0 -lossy -q 80 -d 40 "$FRAMES_DIR"/f*.png -o "$WEBP" >/dev/null 2>&1
    rm -rf "$FRAMES_DIR"
fi

SHARP_DIR="$WORK/sharp"
if [ "$SHARP" = 1 ]; then
    command -v npm >/dev/null || { echo "sharp needs node and npm (or give --no-sharp)" >&2; exit 1; }
    if [ ! -d "$SHARP_DIR/node_modules/sharp" ]; then
        log "installing sharp with npm into $SHARP_DIR"
        mkdir -p "$SHARP_DIR"
        npm install --silent --no-audit --no-fund --prefix "$SHARP_DIR" sharp >/dev/null
    fi
    cat >"$SHARP_DIR/round-animated.js" <<'EOF'
// Rounds every frame's corners as a web back end does with sharp: the frames
// stacked as one tall picture, an SVG of one rounded rectangle a frame
// composited onto it as a dest-in mask, written as the input's kind.
const sharp = require('sharp');
const [input, output, radius] = process.argv.slice(2);
(async () => {
  const { width, pageHeight, pages } = await sharp(input, { animated: true }).metadata();
  let rects = '';
  for (let i = 0; i < pages; i++)
    rects += `<rect y="${i * pageHeight}" width="${width}" height="${pageHeight}" rx="${radius}" ry="${radius}"/>`;
  const mask = Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" ` +
    `height="${pageHeight * pages}">${rects}</svg>`);
  let image = sharp(input, { animated: true }).composite([{ input: mask, blend: 'dest-in' }]);
  image = output.endsWith('.gif') ? image.gif() : image.webp({ quality: 80 });
  await image.toFile(output);
})().catch((error) => { console.error(error.message); process.exit(1); });
EOF
fi

MASK="$WORK/mask-${WIDTH}x$HEIGHT-$RADIUS.png"
$CONVERT -size "${WIDTH}x$HEIGHT" xc:none -fill white \
    -draw "roundrectangle 0,0,$((WIDTH - 1)),$((HEIGHT - 1)),$RADIUS,$RADIUS" "$MASK"

# Runs a command RUNS times: sets TIME (the median, seconds) and RSS (the
# largest, MiB).
measure() {
    local times=() rss=0 i line
    for ((i = 0; i < RUNS; i++)); do
        /usr/bin/time -f '%e %M' -o "$WORK/.time" bash -c "$1" >/dev/null 2>"$WORK/.err" ||
            { echo "failed: $1" >&2; cat "$WORK/.err" >&2; exit 1; }
        read -r line <"$WORK/.time"
        times+=("${line% *}")
        [ "${line#* }" -gt "$rss" ] && rss=${line#* }
    done
    TIME=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    RSS=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
}

RESULTS=()
for input in "$GIF" "$WEBP"; do
    ext="${input##*.}"
    in_size=$(stat -c %s "$input")
    declare -A commands=()
    order=(roundcorners)
    commands[roundcorners]="'$RC' --settings-dir '$SETTINGS' --transparent --radius $RADIUS '$input' -o '$WORK/out-rc.$ext'"
    if [ "$SHARP" = 1 ]; then
        order+=(sharp)
        commands[sharp]="node '$SHARP_DIR/round-animated.js' '$input' '$WORK/out-sharp.$ext' $RADIUS"
    fi
    if [ "$IMAGEMAGICK" = 1 ]; then
        order+=(imagemagick)
        commands[imagemagick]="$CONVERT '$input' -coalesce -alpha set null: '$MASK' -compose DstIn -layers composite -layers optimize '$WORK/out-imagemagick.$ext'"
    fi
    rc_time="" rc_rss=""
    for name in "${order[@]}"; do
        log "$ext: $name"
        measure "${commands[$name]}"
        out_size=$(stat -c %s "$WORK/out-${name/roundcorners/rc}.$ext")
        ratio=$(awk -v a="$out_size" -v b="$in_size" 'BEGIN { printf "%.3f", a / b }')
        versus=""
        if [ "$name" = roundcorners ]; then
            rc_time=$TIME rc_rss=$RSS
        else
            versus=$(awk -v t="$rc_time" -v T="$TIME" -v r="$rc_rss" -v R="$RSS" \
                'BEGIN { printf "%.2f, %.2f", t / T, r / R }')
        fi
        RESULTS+=("$(printf '%-6s %-13s %9s %9s %11s %8s %14s' "$ext" "$name" "$TIME" "$RSS" "$out_size" "$ratio" "$versus")")
    done
    RESULTS+=("$(printf '%-6s %-13s %9s %9s %11s %8s' "$ext" "(input)" "" "" "$in_size" "1.000")")
    unset commands
done
printf '\n%-6s %-13s %9s %9s %11s %8s %14s\n' kind command "time (s)" "RSS (MiB)" "size (B)" "/input" "rc vs: time, RSS"
printf '%s\n' "${RESULTS[@]}"
echo "($FRAMES frames of ${WIDTH}x$HEIGHT, radius $RADIUS, transparent corners; median of $RUNS runs, largest RSS)"
# What each codes a lossy WebP with, so that like is compared with like.
cores=$(nproc) workers=$(($(nproc) < 4 ? $(nproc) : 4))
[ "$cores" -gt 1 ] || workers=0
echo "WebP settings: roundcorners: the input's quality as read back from its frames, libwebp's method 4, frames coded"
echo "  on $workers worker threads, one frame each; sharp: quality 80, effort 4 (its default); ImageMagick: its defaults"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
