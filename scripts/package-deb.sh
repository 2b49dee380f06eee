#!/usr/bin/env bash
# Builds the Debian package of roundcorners from the native build:
# dist/roundcorners_VERSION_amd64.deb with the program, its manual page, its
# bash completion and the licence, its Depends computed by dpkg-shlibdeps.
# Install it with: sudo apt install ./dist/roundcorners_VERSION_amd64.deb
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/install-deps.sh
[ -f build/native/CMakeCache.txt ] || /usr/bin/cmake --preset native >/dev/null
/usr/bin/cmake --build --preset native --target roundcorners -j2 >/dev/null
# CPack stages the install under build/; only the package goes to dist/.
rm -rf build/native/package
if ! log="$(/usr/bin/cpack --config build/native/CPackConfig.cmake -B build/native/package 2>&1)"; then
    echo "$log" >&2
    exit 1
fi
mkdir -p dist
for deb in build/native/package/*.deb; do
    mv "$deb" dist/
    echo "$ROOT/dist/$(basename "$deb")"
done
