#!/usr/bin/env bash
# Proves the README's two commands on a machine that has nothing: builds a
# bare Debian 12 root (mmdebstrap --variant=apt: the essential packages and
# apt, nothing else), puts the committed tree into it (git archive HEAD) and
# runs scripts/main.sh, then scripts/test.sh, there as root under a clean
# environment. Whatever they need beyond that root they must install
# themselves, so a missing install step fails here, not on a user's machine.
#
#   scripts/fresh-machine.sh
#
# Prints each command's exit status and time; the logs stay in
# build/fresh-machine/ (the tail of a failing one is printed). The root is
# built in /var/tmp (ROUNDCORNER_FRESH_PARENT to choose another folder),
# outside the checkout so that nothing walking the tree wanders into its
# mounted /proc, and removed on every exit, an interrupt included. Exit status: 1 when either command fails; 0 when both pass, and
# also when the root cannot be built or Debian's archive cannot be reached
# (said plainly), so that a network outage is not taken for a fault of ours.
#
# Runs as root on a Debian 12 host with git (the tree comes from the
# checkout's HEAD: uncommitted changes are not tried). Installs mmdebstrap
# when it is missing. Takes about 10 minutes and 10 GB of disk.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OUT="$ROOT/build/fresh-machine"
PARENT="${ROUNDCORNER_FRESH_PARENT:-/var/tmp}"
# The root's apt takes the host's archive: its sources (bookworm,
# bookworm-updates, bookworm-security) and the apt settings that decide
# whether that archive can be used at all (an archive snapshot's Release files
# are past their Valid-Until date; a proxy).
SOURCES=(/etc/apt/sources.list.d/debian.sources)
[ -s /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && SOURCES+=(/etc/apt/sources.list)
APT_SETTINGS='Acquire::(Check-Valid-Until|Check-Date|https?::Proxy|Retries)'
NEEDED_KB=$((10 * 1024 * 1024))
COMMANDS=(scripts/main.sh scripts/test.sh)

# The root or its packages could not be had: most likely Debian's archive is
# out of reach. Nothing of the tree was tried, so this is no failure of it.
outage() {
    echo "fresh-machine: SKIPPED: $1"
    echo "fresh-machine: Debian's archive could not be reached (or the bare root not built); the two commands" \
        "were not proven this time, which says nothing about the tree"
    exit 0
}

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: run as root (it builds a root with mmdebstrap and chroot)" >&2; exit 2; }
[ -f /etc/apt/sources.list.d/debian.sources ] || { echo "fresh-machine: no /etc/apt/sources.list.d/debian.sources" >&2; exit 2; }
git rev-parse --verify -q HEAD >/dev/null || { echo "fresh-machine: $ROOT is not a git checkout" >&2; exit 2; }
mkdir -p "$OUT"
mkdir -p "$PARENT"
avail_kb=$(df --output=avail -k "$PARENT" | tail -n 1)
if [ "$avail_kb" -lt "$NEEDED_KB" ]; then
    echo "fresh-machine: $((avail_kb / 1024 / 1024)) GB free in $PARENT; the root needs about 10 GB" >&2
    exit 1
fi
if [ ! -x /usr/bin/mmdebstrap ]; then
    echo "installing: mmdebstrap"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap; } \
        >"$OUT/mmdebstrap-install.log" 2>&1 || { tail -n 20 "$OUT/mmdebstrap-install.log"; outage "mmdebstrap could not be installed"; }
fi

aptopts=()
for file in /etc/apt/apt.conf.d/*; do
    [ -f "$file" ] && grep -qE "$APT_SETTINGS" "$file" && aptopts+=("--aptopt=$file")
done

FRESH="$(mktemp -d "$PARENT/roundcorner-fresh.XXXXXX")"
BUILDER_PID=""

# What is mounted at or below the given path, deepest first: ours, and any
# that an interrupted mmdebstrap left.
mounts_below() {
    local path
    while read -r _ _ _ _ path _; do
        case "$path" in "$1" | "$1"/*) echo "$path" ;; esac
    done </proc/self/mountinfo | sort -r
}

# Ends every process whose root is the fresh root (what an interrupted
# command left running there, a wineserver say), by its id.
stop_processes_inside() {
    local signal pid link found
    for signal in TERM KILL; do
        found=0
        for link in /proc/[0-9]*/root; do
            [ "$(readlink "$link" 2>/dev/null)" = "$FRESH" ] || continue
            pid="${link#/proc/}" pid="${pid%/root}"
            kill -s "$signal" "$pid" 2>/dev/null && found=1
        done
        [ "$found" -eq 1 ] || return 0
        sleep 2
    done
}

cleanup() {
    local status=$? target
    trap - EXIT INT TERM
    set +e
    # mmdebstrap, when interrupted while it builds, undoes its own mounts.
    if [ -n "$BUILDER_PID" ] && kill "$BUILDER_PID" 2>/dev/null; then
        wait "$BUILDER_PID"
    fi
    stop_processes_inside
    for target in $(mounts_below "$FRESH"); do
        umount "$target" 2>/dev/null || umount -l "$target" || echo "fresh-machine: could not unmount $target" >&2
    done
    if [ -n "$(mounts_below "$FRESH")" ]; then
        echo "fresh-machine: something is still mounted under $FRESH; left in place, remove it by hand" >&2
        status=1
    else
        # --one-file-system: never into a file system mounted there after all.
        rm -rf --one-file-system "$FRESH"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'echo "fresh-machine: interrupted"; exit 130' INT
trap 'echo "fresh-machine: terminated"; exit 143' TERM

echo "== a bare Debian 12 root in $FRESH"
start=$SECONDS
# Runs in the background so that an interrupt reaches the trap at once.
/usr/bin/mmdebstrap --variant=apt --mode=root "${aptopts[@]}" bookworm "$FRESH" "${SOURCES[@]}" \
    >"$OUT/mmdebstrap.log" 2>&1 &
BUILDER_PID=$!
status=0
wait "$BUILDER_PID" || status=$?
BUILDER_PID=""
if [ "$status" -ne 0 ]; then
    tail -n 20 "$OUT/mmdebstrap.log"
    outage "the root could not be built (log: $OUT/mmdebstrap.log)"
fi
echo "   built in $((SECONDS - start)) s"

# The tree as committed, and what a machine on the network has: a resolver.
mkdir -p "$FRESH/root/roundcorner"
git archive --format=tar HEAD | tar -x -C "$FRESH/root/roundcorner"
cp -L /etc/resolv.conf "$FRESH/etc/resolv.conf"
echo "   tree: $(git rev-parse --short HEAD)$([ -z "$(git status --porcelain --untracked-files=no)" ] || echo ' (uncommitted changes not included)')"

mount -t proc proc "$FRESH/proc"
mount --bind /sys "$FRESH/sys"
mount --bind /dev "$FRESH/dev"
mount --bind /dev/pts "$FRESH/dev/pts"

failed=0
for command in "${COMMANDS[@]}"; do
    name="$(basename "$command" .sh)"
    log="$OUT/$name.log"
    echo "== $command in the bare root (log: $log)"
    start=$SECONDS
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        chroot "$FRESH" /bin/bash -c "cd /root/roundcorner && exec $command" </dev/null >"$log" 2>&1 &
    status=0
    wait $! || status=$?
    echo "   $command: exit status $status, $((SECONDS - start)) s"
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        if grep -qE '^(E|W): (Failed to fetch|Some index files failed)|Temporary failure resolving|Could not connect to' "$log"; then
            outage "$command could not fetch packages"
        fi
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "== both commands passed on a bare Debian 12 root"
exit "$failed"
