#!/usr/bin/env bash
# Builds the release for Windows users: dist/roundcorner-VERSION-win32.zip
# with the 32-bit plug-in DLL (preset win32), its install notes in Japanese
# and English (packaging/win32/), the licence and the DLL's SHA-256
# (SHA256SUMS). The zip is reproducible (scripts/package_zip.py), and so is
# the DLL (tests/win32/reproducible_test.py). Prints the zip's path.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/install-deps.sh
scripts/build.sh win32 >/dev/null
/usr/bin/python3 scripts/package_zip.py build/win32/bin/roundcorner.dll "$ROOT/dist"
