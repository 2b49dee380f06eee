#!/usr/bin/env bash
# Rounds the corners of the same camera photograph, as PNG and as JPEG, with
# roundcorners, libvips, sharp and ImageMagick, side by side in one run, and prints
# for each: the median wall time (hyperfine), the peak memory (largest max RSS
# from /usr/bin/time over the runs; for a pipeline of several commands, the
# largest of its commands), the output's size and its size over the input's,
# and roundcorners' time, memory and size over the peer's. For JPEG also the
# 8x8 blocks each output changed (bench/jpeg_blocks). The results go to data
# files and charts: docs/compare-png.png and docs/compare-jpeg.png.
#
#   scripts/compare.sh                           # everything (about half an hour)
#   scripts/compare.sh --runs 9 6000x4000        # PNG at one size, more runs; JPEG
#   scripts/compare.sh --png-only --no-imagemagick 20000x12000
#   scripts/compare.sh --jpeg-only --runs 3
#
# The photograph: Elephants_5640x3172.jpg from Debian's mate-backgrounds (a
# Sony RX100 IV photo; scripts/real-photos.sh fetches the package into
# build/photos/), made the size asked by libvips' thumbnail (Lanczos 3,
# scaled to cover the size, the middle kept) and written as PNG by libvips'
# pngsave (no row filter, zlib level 6). Below 50 megapixels the picture
# scripts/make-photo.sh makes (shapes, soft light, grain and sensor noise,
# of which the splice keeps more compressed rows) is a second row, "made";
# --no-made leaves it out.
#
# Options: --runs N (default 5) and --big-runs N (default 1) set the runs per
# command below and above 50 megapixels; --radius R (200); --background
# '#RRGGBB' ('#202020'); --no-imagemagick skips ImageMagick, --no-sharp
# sharp, --no-made the made picture; --no-build uses build/native as it is
# (roundcorners, bench/jpeg_blocks and bench/png_settings built); --png-only and
# --jpeg-only measure one format; WxH sizes pick the PNG pictures (default
# 6000x4000 and 20000x12000); --jpeg-size WxH the size of the four 6000x4000
# JPEGs (the 3840x2400 one stays).
#
# PNG: every command writes zlib level 6. The row filters differ: libpng's
# default (adaptive: each row gets the filter that looks cheapest) in
# roundcorners and ImageMagick, no filter in libvips' pngsave by default; the
# libvips pipeline is also run with filter=all, libpng's adaptive choice.
# roundcorners keeps the input's compressed rows outside the changed bands;
# --recompress (a row of its own) compresses all of them anew.
#
# JPEG: the inputs are the photograph written by libjpeg-turbo's cjpeg (Debian's
# libjpeg-turbo-progs) from a PPM: baseline and progressive, chroma 4:2:0
# and 4:4:4, quality 90 (standard Huffman tables for baseline, optimised
# ones for progressive, as cjpeg does), and a 3840x2400 progressive 4:2:0 at
# quality 99. The peers write what the input is: the input's quality (so the
# same quantisation tables), sampling and progression, standard Huffman tables
# for baseline. roundcorners is run as it is by default and with --quality 92
# (the whole picture encoded anew); an output whose quantisation tables differ
# from the input's has every block counted as changed.
#
# Last (with PNG), bench/png_settings shows what libpng's encoder settings
# cost and give on the first photo of at most 50 megapixels and on
# docs/sample.png (a drawing).
#
# sharp (npm's, with its own newer libvips) is run as web back ends round
# corners with it: an SVG rounded rectangle composited onto the picture as a
# dest-in mask, then flattened onto the colour, written with the same
# options as the libvips pipeline. It is installed with npm into
# build/compare/sharp, never into the product.
#
# Installs hyperfine, libvips-tools, imagemagick, time, libjpeg-turbo-progs
# and gnuplot-nox when missing (not part of the test suite). Pictures,
# outputs and results live in build/compare/; the outputs of a picture are
# removed once it is measured, the test pictures are kept for the next run
# (remove build/compare to drop them).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

RUNS=5 BIG_RUNS=1 RADIUS=200 BACKGROUND='#202020' IMAGEMAGICK=1 SHARP=1 MADE=1 BUILD=1 FORMATS="png jpeg" JPEG_SIZE=6000x4000
sizes=()
usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) RUNS=$2; shift 2 ;;
    --big-runs) BIG_RUNS=$2; shift 2 ;;
    --radius) RADIUS=$2; shift 2 ;;
    --background) BACKGROUND=$2; shift 2 ;;
    --no-imagemagick) IMAGEMAGICK=0; shift ;;
    --no-sharp) SHARP=0; shift ;;
    --no-made) MADE=0; shift ;;
    --no-build) BUILD=0; shift ;;
    --png-only) FORMATS=png; shift ;;
    --jpeg-only) FORMATS=jpeg; shift ;;
    --jpeg-size) JPEG_SIZE=$2; shift 2 ;;
    [0-9]*x[0-9]*) sizes+=("$1"); shift ;;
    *) usage ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(6000x4000 20000x12000)
[[ "$BACKGROUND" =~ ^#[0-9A-Fa-f]{6}$ ]] || { echo "--background takes #RRGGBB" >&2; exit 2; }
[[ "$JPEG_SIZE" =~ ^[0-9]+x[0-9]+$ ]] || { echo "--jpeg-size takes WxH" >&2; exit 2; }
RED=$((16#${BACKGROUND:1:2})) GREEN=$((16#${BACKGROUND:3:2})) BLUE=$((16#${BACKGROUND:5:2}))

# The JPEG pictures: name, size, quality, cjpeg's -sample (2x2 is 4:2:0, 1x1
# 4:4:4), progressive or not.
JPEG_PICTURES=(
    "baseline-420 $JPEG_SIZE 90 2x2 no"
    "progressive-420 $JPEG_SIZE 90 2x2 yes"
    "baseline-444 $JPEG_SIZE 90 1x1 no"
    "progressive-444 $JPEG_SIZE 90 1x1 yes"
    "progressive-420 3840x2400 99 2x2 yes"
)

# The peers, from Debian's archive, only when missing. ImageMagick's convert
# is called as /usr/bin/convert: another convert may come first in PATH.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/vips ] || missing+=(libvips-tools)
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/time ] || missing+=(time)
[ -x /usr/bin/cjpeg ] && [ -x /usr/bin/jpegtran ] || missing+=(libjpeg-turbo-progs)
[ -x /usr/bin/gnuplot ] || missing+=(gnuplot-nox)
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing+=(fonts-dejavu-core)  # the charts' text
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ "$BUILD" = 0 ] || scripts/build.sh native >/dev/null
PHOTOGRAPH="$(scripts/real-photos.sh)/abstract/Elephants_5640x3172.jpg"
RC="$ROOT/build/native/host/roundcorners"
BLOCKS="$ROOT/build/native/bench/jpeg_blocks"
WORK="$ROOT/build/compare"
mkdir -p "$WORK"
SETTINGS="$(mktemp -d "$WORK/.settings.XXXXXX")"  # empty: the run's values only
trap 'rm -rf "$SETTINGS"' EXIT

# A running log on stdout: minutes and seconds since the start, then what.
log() { printf '[%3d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# sharp in a scratch folder of its own, with the script that rounds with it:
# node round.js IN OUT RADIUS '#RRGGBB' '{output options as JSON}'.
SHARP_DIR="$WORK/sharp"
if [ "$SHARP" = 1 ]; then
    command -v npm >/dev/null || { echo "sharp needs node and npm (or give --no-sharp)" >&2; exit 1; }
    if [ ! -d "$SHARP_DIR/node_modules/sharp" ]; then
        log "installing sharp with npm into $SHARP_DIR"
        mkdir -p "$SHARP_DIR"
        npm install --silent --no-audit --no-fund --prefix "$SHARP_DIR" sharp >/dev/null
    fi
    cat >"$SHARP_DIR/round.js" <<'EOF'
// Rounds the corners as a web back end does with sharp: an SVG rounded
// rectangle composited as a dest-in mask, then flattened onto the colour.
const sharp = require('sharp');
const [input, output, radius, background, options] = process.argv.slice(2);
(async () => {
  const { width, height } = await sharp(input, { limitInputPixels: false }).metadata();
  const mask = Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">` +
    `<rect width="${width}" height="${height}" rx="${radius}" ry="${radius}"/></svg>`);
  // sharp composites after it flattens, whatever the order of the calls:
  // the masked picture is taken out raw and flattened by a second instance.
  const { data, info } = await sharp(input, { limitInputPixels: false })
    .composite([{ input: mask, blend: 'dest-in', limitInputPixels: false }])
    .raw().toBuffer({ resolveWithObject: true });
  let image = sharp(data, { raw: info, limitInputPixels: false }).flatten({ background });
  image = output.endsWith('.png') ? image.png(JSON.parse(options)) : image.jpeg(JSON.parse(options));
  await image.toFile(output);
})().catch((error) => { console.error(error.message); process.exit(1); });
EOF
fi

# sharp's command for a job: its output and its options as JSON.
sharp_command() {
    echo "node '$SHARP_DIR/round.js' '$IN' '$1' $RADIUS '$BACKGROUND' '$2'"
}

# ImageMagick's policy on Debian refuses images wider or taller than 16K
# pixels or larger than 128 megapixels; above that it runs with this one.
BIG_POLICY="$WORK/imagemagick-policy"
mkdir -p "$BIG_POLICY"
cat >"$BIG_POLICY/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="32GiB"/>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
</policymap>
EOF

# The photograph at a size as PNG, made once: sets PHOTO.
photo() {
    local size=$1
    PHOTO="$WORK/camera-$size.png"
    if [ ! -f "$PHOTO" ]; then
        log "making $PHOTO (vips thumbnail of $(basename "$PHOTOGRAPH"), vips pngsave)"
        vips thumbnail "$PHOTOGRAPH" "$WORK/.partial-$size.v" "${size%x*}" --height "${size#*x}" --crop centre \
            --size both
        vips pngsave "$WORK/.partial-$size.v" "$WORK/.partial-$size.png"
        rm "$WORK/.partial-$size.v"
        mv "$WORK/.partial-$size.png" "$PHOTO"
    fi
}

# The made picture of a size as PNG, made once: sets PHOTO.
made_photo() {
    local size=$1
    PHOTO="$WORK/photo-$size.png"
    if [ ! -f "$PHOTO" ]; then
        log "making $PHOTO (scripts/make-photo.sh)"
        scripts/make-photo.sh "${size%x*}" "${size#*x}" "$WORK/.partial-$size.png"
        mv "$WORK/.partial-$size.png" "$PHOTO"
    fi
}

# The photo as a JPEG made by cjpeg, once: sets PICTURE.
jpeg_picture() {
    local name=$1 size=$2 quality=$3 sample=$4 progressive=$5 option=""
    PICTURE="$WORK/camera-$size-$name-q$quality.jpg"
    [ -f "$PICTURE" ] && return
    photo "$size"
    [ "$progressive" = yes ] && option=-progressive
    log "making $PICTURE (cjpeg -quality $quality -sample $sample $option)"
    vips copy "$PHOTO" "$WORK/.partial.ppm"
    cjpeg -quality "$quality" -sample "$sample" $option -outfile "$WORK/.partial.jpg" "$WORK/.partial.ppm"
    rm "$WORK/.partial.ppm"
    mv "$WORK/.partial.jpg" "$PICTURE"
}

# Starts a picture's list of jobs in $OUT (emptied).
new_jobs() {
    OUT="$WORK/out-$1"
    JOBS="$OUT/jobs"
    rm -rf "$OUT"
    mkdir -p "$JOBS"
    : >"$JOBS/list"
}

# One job: a name, whether it smooths (on, off, or - for a floor), the file it
# writes, its name in the chart (- for none) and its commands as a bash script.
add_job() {
    local name=$1 smooth=$2 output=$3 chart=$4 script=$5
    printf '%s\n' "set -e" "$script" >"$JOBS/$name.sh"
    printf '%s\t%s\t%s\t%s\n' "$name" "$smooth" "$output" "$chart" >>"$JOBS/list"
}

# The libvips pipeline: the rounded rectangle drawn by librsvg as a one-band
# mask (antialiased, or with crisp edges) and a background image of the
# colour, then ifthenelse picks the photo inside and the colour outside.
# Mask and background are PNGs of almost one value (tens to hundreds of kB),
# so that the last command streams all three inputs.
vips_prepare() {
    local tag=$1 rendering=""
    [ "$tag" = antialiased ] || rendering=' shape-rendering="crispEdges"'
    cat <<EOF
printf '<svg xmlns="http://www.w3.org/2000/svg" width="$W" height="$H"><rect width="$W" height="$H" rx="$RADIUS" ry="$RADIUS" fill="#fff"$rendering/></svg>' >"$OUT/mask-$tag.svg"
vips extract_band "$OUT/mask-$tag.svg" "$OUT/mask-$tag.png" 3
printf '<svg xmlns="http://www.w3.org/2000/svg" width="$W" height="$H"><rect width="$W" height="$H" fill="$BACKGROUND"/></svg>' >"$OUT/background-$tag.svg"
vips flatten "$OUT/background-$tag.svg" "$OUT/background-$tag.png"
EOF
}

vips_round() {
    local tag=$1 save=$2 blend=""
    [ "$tag" = antialiased ] && blend=--blend
    echo "vips ifthenelse '$OUT/mask-$tag.png' '$IN' '$OUT/background-$tag.png' '$save' $blend"
}

# ImageMagick's recipe: a white rounded rectangle on black, taken as the
# photo's alpha, then flattened onto the colour; -antialias or +antialias;
# then the output's own options.
imagemagick_command() {
    local antialias=$1 out=$2 options=$3 policy=""
    if [ "$W" -gt 16000 ] || [ "$H" -gt 16000 ] || [ $((W * H)) -gt 128000000 ]; then
        policy="MAGICK_CONFIGURE_PATH='$BIG_POLICY' "
    fi
    echo "${policy}/usr/bin/convert '$IN' \\( -size ${W}x${H} xc:black -fill white $antialias" \
        "-draw 'roundrectangle 0,0 $((W - 1)),$((H - 1)) $RADIUS,$RADIUS' \\) -alpha off" \
        "-compose CopyOpacity -composite -background '$BACKGROUND' -compose Over -flatten -alpha off" \
        "$options '$out'"
}

# Runs the jobs of $JOBS/list with hyperfine, logging each as it starts and
# its mean as it ends, then prints the table and adds its rows to the data
# file of the format ($1), for the picture named $2.
measure() {
    local format=$1 label=$2 runs=$RUNS warmup=1
    if [ $((W * H)) -gt 50000000 ]; then runs=$BIG_RUNS warmup=0; fi
    local args=() name smooth output chart i=0
    while IFS=$'\t' read -r name smooth output chart; do
        args+=(-n "$name" "/usr/bin/time -f %M -a -o '$JOBS/$i.rss' bash '$JOBS/$name.sh'")
        i=$((i + 1))
    done <"$JOBS/list"
    log "== $label, R = $RADIUS, $BACKGROUND: $i commands, $runs run(s) each, $warmup warm-up;" \
        "load average $(cut -d' ' -f1-3 /proc/loadavg)"
    hyperfine --style basic --runs "$runs" --warmup "$warmup" --export-json "$OUT/hyperfine.json" "${args[@]}" |
        tee "$OUT/hyperfine.log" | while IFS= read -r line; do
            case "$line" in
            Benchmark*) log "$line" ;;
            *"Time ("*) log "  ${line#"${line%%[! ]*}"}" ;;
            esac
        done
    log "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    /usr/bin/python3 scripts/compare_report.py table --format "$format" --picture "$label" --jobs "$JOBS" \
        --results "$OUT/hyperfine.json" --input "$IN" --size "${W}x$H" --radius "$RADIUS" \
        --colour "$RED,$GREEN,$BLUE" --blocks "$BLOCKS" --data "$WORK/results-$format.tsv"
    echo
    rm -f "$OUT"/*.png "$OUT"/*.jpg "$OUT"/*.svg
}

# measure_png SIZE [made]: the photograph, or the made picture.
measure_png() {
    local size=$1 kind=${2:-photo}
    W=${size%x*} H=${size#*x}
    if [ "$kind" = made ]; then made_photo "$size"; else photo "$size"; fi
    IN=$PHOTO
    new_jobs "$size-$kind"
    local rc="'$RC' --settings-dir '$SETTINGS' --radius $RADIUS --background '$BACKGROUND'"
    add_job roundcorners on "$OUT/rc.png" roundcorners "$rc '$IN' -o '$OUT/rc.png'"
    add_job "roundcorners --no-smooth" off "$OUT/rc-no-smooth.png" - "$rc --no-smooth '$IN' -o '$OUT/rc-no-smooth.png'"
    add_job "roundcorners --recompress" on "$OUT/rc-recompress.png" "roundcorners --recompress" \
        "$rc --recompress '$IN' -o '$OUT/rc-recompress.png'"
    add_job "libvips ifthenelse --blend" on "$OUT/vips.png" "libvips pipeline" \
        "$(vips_prepare antialiased; vips_round antialiased "$OUT/vips.png")"
    add_job "libvips ifthenelse --blend, filter=all" on "$OUT/vips-all.png" "libvips pipeline, filter=all" \
        "$(vips_prepare antialiased; vips_round antialiased "$OUT/vips-all.png[filter=all]")"
    add_job "libvips ifthenelse --blend alone (mask made beforehand)" on "$OUT/vips-alone.png" - \
        "$(vips_round antialiased "$OUT/vips-alone.png")"
    add_job "libvips ifthenelse, crisp mask" off "$OUT/vips-crisp.png" - \
        "$(vips_prepare crisp; vips_round crisp "$OUT/vips-crisp.png")"
    if [ "$SHARP" = 1 ]; then
        add_job "sharp composite dest-in, flatten" on "$OUT/sharp.png" sharp \
            "$(sharp_command "$OUT/sharp.png" '{"compressionLevel":6}')"
    fi
    if [ "$IMAGEMAGICK" = 1 ]; then
        local png="-define png:compression-level=6"
        add_job "ImageMagick convert" on "$OUT/im.png" ImageMagick \
            "$(imagemagick_command -antialias "$OUT/im.png" "$png")"
        add_job "ImageMagick convert +antialias" off "$OUT/im-no-aa.png" - \
            "$(imagemagick_command +antialias "$OUT/im-no-aa.png" "$png")"
    fi
    add_job "floor: decoding alone (vips avg)" - - - "vips avg '$IN' >/dev/null"
    add_job "floor: vips copy" - "$OUT/copy.png" - "vips copy '$IN' '$OUT/copy.png'"
    add_job "floor: vips copy, filter=all" - "$OUT/copy-all.png" - "vips copy '$IN' '$OUT/copy-all.png[filter=all]'"
    bash -c "set -e; $(vips_prepare antialiased)"  # for the job that leaves it out
    measure png "$size $kind"
}

measure_jpeg() {
    local name=$1 size=$2 quality=$3 sample=$4 progressive=$5
    W=${size%x*} H=${size#*x}
    jpeg_picture "$@"
    IN=$PICTURE
    new_jobs "$size-$name-q$quality"
    local chroma=4:2:0 subsample=on factors=2x2,1x1,1x1 interlace=false im_interlace=none
    [ "$sample" = 2x2 ] || chroma=4:4:4 subsample=off factors=1x1,1x1,1x1
    [ "$progressive" = yes ] && interlace=true im_interlace=JPEG
    local rc="'$RC' --settings-dir '$SETTINGS' --radius $RADIUS --background '$BACKGROUND'"
    add_job roundcorners on "$OUT/rc.jpg" roundcorners "$rc '$IN' -o '$OUT/rc.jpg'"
    add_job "roundcorners --quality 92" on "$OUT/rc-q92.jpg" "roundcorners --quality 92" \
        "$rc --quality 92 '$IN' -o '$OUT/rc-q92.jpg'"
    local save="$OUT/vips.jpg[Q=$quality,subsample-mode=$subsample,interlace=$interlace]"
    add_job "libvips ifthenelse --blend, Q=$quality" on "$OUT/vips.jpg" "libvips pipeline" \
        "$(vips_prepare antialiased; vips_round antialiased "$save")"
    save="$OUT/vips-alone.jpg[Q=$quality,subsample-mode=$subsample,interlace=$interlace]"
    add_job "libvips ifthenelse --blend alone (mask made beforehand)" on "$OUT/vips-alone.jpg" - \
        "$(vips_round antialiased "$save")"
    if [ "$SHARP" = 1 ]; then
        local options="{\"quality\":$quality,\"chromaSubsampling\":\"$chroma\",\"progressive\":$interlace"
        options+=",\"optimiseCoding\":$interlace}"  # standard Huffman tables for baseline, as the input's
        add_job "sharp composite dest-in, flatten, quality $quality" on "$OUT/sharp.jpg" sharp \
            "$(sharp_command "$OUT/sharp.jpg" "$options")"
    fi
    if [ "$IMAGEMAGICK" = 1 ]; then
        local jpeg="-quality $quality -sampling-factor $factors -interlace $im_interlace"
        jpeg+=" -define jpeg:optimize-coding=false"  # progressive is optimised all the same
        add_job "ImageMagick convert -quality $quality" on "$OUT/im.jpg" ImageMagick \
            "$(imagemagick_command -antialias "$OUT/im.jpg" "$jpeg")"
    fi
    add_job "floor: decoding alone (djpeg)" - - - "djpeg '$IN' >/dev/null"
    local copy="jpegtran -copy all"
    [ "$progressive" = yes ] && copy+=" -progressive"  # else jpegtran writes baseline
    add_job "floor: $copy (coefficients copied)" - "$OUT/jpegtran.jpg" - "$copy -outfile '$OUT/jpegtran.jpg' '$IN'"
    bash -c "set -e; $(vips_prepare antialiased)"
    local kind=baseline
    [ "$progressive" = yes ] && kind=progressive
    measure jpeg "$size $kind $chroma q$quality"
}

cpu() { grep -m1 "^$1" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }
echo "machine: $(nproc) cores, $(cpu 'model name') (family $(cpu 'cpu family'), model $(cpu 'model\s'))," \
    "$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
echo "roundcorners $(git rev-parse --short HEAD 2>/dev/null || echo '?'), libpng $(dpkg-query -W -f='${Version}' libpng16-16)," \
    "zlib $(dpkg-query -W -f='${Version}' zlib1g), libjpeg-turbo $(dpkg-query -W -f='${Version}' libjpeg62-turbo);" \
    "$(vips --version); $(/usr/bin/convert -version | sed -n '1s/^Version: //p' | cut -d' ' -f1-3); $(hyperfine --version)"
[ "$SHARP" = 0 ] || (cd "$SHARP_DIR" && node -e "const v = require('sharp').versions;
console.log('sharp ' + v.sharp + ' (libvips ' + v.vips + ', mozjpeg, zlib-ng ' + v['zlib-ng'] + '), node ' + process.version)")
for format in $FORMATS; do
    rm -f "$WORK/results-$format.tsv"
    if [ "$format" = png ]; then
        for size in "${sizes[@]}"; do
            measure_png "$size"
            if [ "$MADE" = 1 ] && [ $((${size%x*} * ${size#*x})) -le 50000000 ]; then measure_png "$size" made; fi
        done
    else
        for picture in "${JPEG_PICTURES[@]}"; do measure_jpeg $picture; done
    fi
    /usr/bin/python3 scripts/compare_report.py chart --format "$format" --data "$WORK/results-$format.tsv" \
        --radius "$RADIUS" --out "docs/compare-$format.png"
    log "chart: docs/compare-$format.png (data: $WORK/results-$format.tsv)"
done

# Where roundcorners' time goes when it encodes PNG rows: libpng's encoder on
# the first photo of at most 50 megapixels (a larger one would take half an
# hour) and on the sample drawing, with its default settings and faster ones.
if [ "$FORMATS" != jpeg ]; then
    for size in "${sizes[@]}"; do
        [ $((${size%x*} * ${size#*x})) -le 50000000 ] || continue
        log "== libpng encoder settings (bench/png_settings)"
        build/native/bench/png_settings --repetitions 3 "$WORK/camera-$size.png" docs/sample.png
        break
    done
fi
