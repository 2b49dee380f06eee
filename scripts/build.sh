#!/usr/bin/env bash
# Configures and builds the given presets (default: all three).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native win32 win64)
for preset in "${presets[@]}"; do
    [ -f "build/$preset/CMakeCache.txt" ] || /usr/bin/cmake --preset "$preset" >/dev/null
    /usr/bin/cmake --build --preset "$preset" -j"$(nproc)"
done
