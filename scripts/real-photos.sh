#!/usr/bin/env bash
# Prints the folder that holds camera photographs for the benchmarks, getting
# them first when they are not there yet: Debian's mate-backgrounds package
# (1.26, a few MB of desktop backgrounds), fetched with apt-get download and
# unpacked with dpkg -x into build/photos/. Nothing is installed.
#
#   photos="$(scripts/real-photos.sh)"
#   ls "$photos/abstract/Elephants_5640x3172.jpg" "$photos"/nature/*.jpg
#
# Elephants_5640x3172.jpg was taken with a Sony RX100 IV (its Exif says so);
# the nature/ ones are other camera photographs of 1 to 5 megapixels.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="$ROOT/build/photos"
PHOTOS="$CACHE/usr/share/backgrounds/mate"
if [ ! -f "$PHOTOS/abstract/Elephants_5640x3172.jpg" ]; then
    echo "getting Debian's mate-backgrounds into $CACHE (apt-get download, dpkg -x)" >&2
    mkdir -p "$CACHE"
    download="$(mktemp -d "$CACHE/.download.XXXXXX")"
    trap 'rm -rf "$download"' EXIT
    # apt's own user must be able to write where the package lands.
    chmod 0777 "$download"
    (cd "$download" && apt-get download -q mate-backgrounds >&2)
    dpkg -x "$download"/mate-backgrounds_*.deb "$CACHE"
fi
echo "$PHOTOS"
