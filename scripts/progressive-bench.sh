#!/usr/bin/env bash
# Rounds the corners of a progressive JPEG made from a camera photograph
# (Elephants_5640x3172.jpg of Debian's mate-backgrounds, resized to 6000x3750
# and written by cjpeg -progressive, quality 90, 4:2:0, with its optimised
# Huffman tables), and prints the median wall time and the peak memory of:
# roundcorners (and a second build's, to compare), libvips' rounding recipe
# writing a progressive file (the mask made beforehand, as compare.sh's
# "alone" row), and vips copy writing a progressive file (the floor of any
# libvips pipeline); with the median CPU time of each. It also says whether roundcorners kept the input's scans
# (its markers and tables in the output: the progressive copy) or wrote the
# file on the coefficient road, and the machine's load before and after.
#
#   scripts/progressive-bench.sh                       # build/native's roundcorners
#   RUNS=9 RADIUS=200 scripts/progressive-bench.sh NEW [OLD]
#
# Installs libvips-tools, imagemagick, time and libjpeg-turbo-progs when
# missing. The package and the pictures are kept in build/progressive-bench/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
NEW="${1:-$ROOT/build/native/host/roundcorners}"
OLD="${2:-}"
RUNS="${RUNS:-5}"
RADIUS="${RADIUS:-200}"
BACKGROUND="${BACKGROUND:-#202020}"
SIZE=6000x3750
WORK="$ROOT/build/progressive-bench"
mkdir -p "$WORK/out"

missing=()
[ -x /usr/bin/vips ] || missing+=(libvips-tools)
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/time ] || missing+=(time)
command -v cjpeg >/dev/null || missing+=(libjpeg-turbo-progs)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y "${missing[@]}" >/dev/null
fi

# The photograph, from the Debian package.
PHOTO="$( (find "$WORK/package" -name Elephants_5640x3172.jpg 2>/dev/null || true) | head -1)"
if [ -z "$PHOTO" ]; then
    (cd "$WORK" && rm -f mate-backgrounds_*.deb && apt-get download mate-backgrounds >/dev/null 2>&1)
    dpkg -x "$WORK"/mate-backgrounds_*.deb "$WORK/package"
    PHOTO="$(find "$WORK/package" -name Elephants_5640x3172.jpg | head -1)"
fi
IN="$WORK/elephants-$SIZE-progressive.jpg"
if [ ! -s "$IN" ]; then
    convert "$PHOTO" -resize "$SIZE!" ppm:- | cjpeg -progressive -quality 90 -sample 2x2 >"$IN.partial"
    mv "$IN.partial" "$IN"
fi
W=${SIZE%x*} H=${SIZE#*x}

# The libvips recipe's mask and background, made beforehand.
printf '<svg xmlns="http://www.w3.org/2000/svg" width="%s" height="%s"><rect width="%s" height="%s" rx="%s" ry="%s" fill="#fff"/></svg>' \
    "$W" "$H" "$W" "$H" "$RADIUS" "$RADIUS" >"$WORK/mask.svg"
vips extract_band "$WORK/mask.svg" "$WORK/mask.png" 3
printf '<svg xmlns="http://www.w3.org/2000/svg" width="%s" height="%s"><rect width="%s" height="%s" fill="%s"/></svg>' \
    "$W" "$H" "$W" "$H" "$BACKGROUND" >"$WORK/background.svg"
vips flatten "$WORK/background.svg" "$WORK/background.png"

# Median wall time and CPU time (user and system, s) and largest peak RSS
# (MB) of RUNS runs of a command. On a busy machine the wall time of each
# waits for a core; the CPU time does not (libvips' is that of its threads).
measure() {
    local walls=() cpus=() peak=0 wall cpu rss
    for _ in $(seq "$RUNS"); do
        /usr/bin/time -o "$WORK/time" -f '%e %U %S %M' bash -c "$1" >/dev/null 2>&1
        read -r wall user system rss <"$WORK/time"
        walls+=("$wall")
        cpus+=("$(echo "$user + $system" | bc -l)")
        [ "$rss" -gt "$peak" ] && peak=$rss
    done
    median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
    printf '%-58s %6.2f s wall %6.2f s cpu %5.0f MB\n' "$2" "$(median "${walls[@]}")" "$(median "${cpus[@]}")" \
        "$(echo "$peak / 1024" | bc -l)"
}

# Whether out keeps in's markers, in order, with only Huffman tables added.
kept() {
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
def markers(d):
    out, i = [], 0
    while i + 1 < len(d):
        if d[i] != 0xFF or d[i + 1] == 0 or 0xD0 <= d[i + 1] <= 0xD7 or d[i + 1] == 0xFF:
            i += 1
            continue
        if d[i + 1] in (0xD8, 0xD9):
            out.append(d[i:i + 2]); i += 2; continue
        length = d[i + 2] * 256 + d[i + 3]
        out.append(d[i:i + 2 + length]); i += 2 + length
    return out
a, b = (markers(open(p, 'rb').read()) for p in sys.argv[1:3])
n, ok, added = 0, True, 0
for m in b:
    if n < len(a) and m == a[n]:
        n += 1
    elif m[1] == 0xC4:
        added += 1
    else:
        ok = False
print("scans kept (progressive copy), %d scans coded whole" % (added // 2) if ok and n == len(a)
      else "written on the coefficient road")
EOF
}

echo "input: $IN ($(stat -c %s "$IN") bytes), radius $RADIUS, background $BACKGROUND, $RUNS runs each"
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rc() { echo "'$1' --radius $RADIUS --background '$BACKGROUND' '$IN' -o '$2'"; }
measure "$(rc "$NEW" "$WORK/out/new.jpg")" "roundcorners"
echo "  $(kept "$IN" "$WORK/out/new.jpg")"
if [ -n "$OLD" ]; then
    measure "$(rc "$OLD" "$WORK/out/old.jpg")" "roundcorners (the other build)"
    echo "  $(kept "$IN" "$WORK/out/old.jpg")"
fi
measure "vips ifthenelse '$WORK/mask.png' '$IN' '$WORK/background.png' '$WORK/out/vips.jpg[Q=90,interlace=true]' --blend" \
    "libvips ifthenelse --blend, progressive (mask beforehand)"
measure "vips copy '$IN' '$WORK/out/copy.jpg[Q=90,interlace=true]'" "floor: vips copy, progressive"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
