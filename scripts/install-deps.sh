#!/usr/bin/env bash
# Installs what the builds and tests need from Debian's archive, only when
# something is missing. Non-interactive; safe to run again.
#
# Every command the scripts, tests and CMake files run comes from these
# packages or from a bare Debian 12 root (mmdebstrap --variant=apt: the
# essential packages and apt), at the path its package installs it to;
# scripts/fresh-machine.sh proves it. Beyond those: python3 runs the 32-bit
# DLL's tests, the install tests and package_zip.py; python3-unicorn imports
# distutils and pkg_resources without depending on python3-distutils or
# python3-pkg-resources; python3 also makes the manual page
# (scripts/man_page.py) and groff-base renders it in the install tests; file is what CPack's Debian generator
# calls; dpkg-dev's dpkg-shlibdeps computes the package's Depends. wine32
# comes from the i386 architecture, which is added first: it runs the shipped
# 32-bit DLL's Windows tests beside wine64; binutils' as and ld build the tiny
# 32-bit program that shows first whether the kernel runs 32-bit code. libheif-dev
# brings libheif1, whose AV1 (libaom, dav1d) and HEVC (libde265, x265) codecs
# are built in: AVIF in and out, HEIC in, and the tests' HEIC files.
# libavif-bin's avifenc and avifdec make the tests' rotated and mirrored
# AVIF files as libavif writes them (libheif's encoder cannot) and decode
# them independently of libheif.
# roundcorners serve is built over libmicrohttpd-dev and nettle-dev; its
# tests drive it with curl and wrk and put Debian's nginx in front of it
# (nginx-light), and read its metrics with Prometheus' own parser
# (python3-prometheus-client). libisal-dev: ISA-L's inflate, for the PNG splice.
# chromium draws the CSS corners that tests/browser/corner_shape_test.py sets
# beside the host's own (headless screenshots; no fonts needed), and
# python3-pil reads both pictures there. libgif-dev: giflib, GIF in and out;
# gifsicle checks the GIFs written, beside PIL and giflib itself.
# webp: webpmux lists an animated WebP's frames for the host's tests, which
# read its pictures frame by frame with python3-pil.
set -euo pipefail
PACKAGES=(
    cmake make g++ libgtest-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev libwebp-dev libheif-dev libavif-bin libisal-dev
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest
    wine64 wine32:i386 binutils python3-unicorn
    clang libclang-rt-14-dev llvm
    dpkg-dev file groff-base python3 python3-distutils python3-pkg-resources
    libmicrohttpd-dev nettle-dev curl wrk nginx-light python3-prometheus-client
    chromium python3-pil
    libgif-dev gifsicle
    webp
)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# Until apt-get update has run with i386 added, wine32:i386 cannot be found.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
# Other installs may hold the lock for a while: wait rather than fail.
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
