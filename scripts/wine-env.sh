# Sourced by the scripts that run Windows programs: a Wine prefix of our own
# inside the build folder for each Windows build, a Japanese locale (ANSI code
# page 932, as on the host's Windows), and a wineserver kept alive for the
# whole run so that each program starts in well under a second.
export WINEDEBUG=-all
export LC_ALL=ja_JP.UTF-8

# Chooses the Wine that runs the given build's programs, by the paths Debian
# installs: win64 is wine64's loader and server; win32 is wine32's (from the
# i386 architecture), a 32-bit loader beside a 32-bit server. Nothing named
# wine or wineserver is on PATH. WINESERVER is exported because the loader
# starts the server it names when none is running for the prefix.
wine_use() {
    case "$1" in
    win64)
        WINE=/usr/lib/wine/wine64
        export WINESERVER=/usr/lib/wine/wineserver64
        export WINEPREFIX="$ROOT/build/wine-prefix"
        export WINEARCH=win64
        ;;
    win32)
        WINE=/usr/lib/wine/wine
        export WINESERVER=/usr/lib/wine/wineserver32
        export WINEPREFIX="$ROOT/build/wine-prefix32"
        export WINEARCH=win32
        ;;
    *)
        echo "wine_use: no Wine for build '$1'" >&2
        return 2
        ;;
    esac
}
wine_use win64

# Windows programs need a display: Wine's null graphics driver when nobody
# looks at the windows (tests), a real X server when a screenshot is taken.
wine_prepare_prefix() {
    if [ ! -f "$WINEPREFIX/.roundcorner-ready" ]; then
        mkdir -p "$WINEPREFIX"
        DISPLAY= "$WINE" wineboot -i >/dev/null 2>&1 || true
        "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
        "$WINESERVER" -w
        touch "$WINEPREFIX/.roundcorner-ready"
    fi
}

# The server outlives each program until wine_stop_server or the end of the
# script, whichever comes first. Its output does not go to ours: a command
# substitution or pipe reading the script's output would wait for it.
wine_start_server() {
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
    trap '"$WINESERVER" -k 2>/dev/null || true' EXIT
}

wine_stop_server() {
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    trap - EXIT
}

# Whether this kernel runs 32-bit x86 programs at all (a 64-bit kernel may be
# built without that, or have it switched off): a 32-bit program of a few
# instructions, which exits with status 32, is built from assembly with
# binutils and run. Prints why not, and returns 1, when it cannot run; 2 when
# the program could not be built (a fault here, not the kernel's).
runs_32_bit_programs() {
    local dir="$ROOT/build/x86-32-check" status=0 output
    if [ ! -x "$dir/exit32" ]; then
        mkdir -p "$dir"
        printf '%s\n' '.globl _start' '_start:' '    movl $1, %eax' '    movl $32, %ebx' '    int $0x80' \
            >"$dir/exit32.s"
        { /usr/bin/as --32 -o "$dir/exit32.o" "$dir/exit32.s" &&
            /usr/bin/ld -m elf_i386 -o "$dir/exit32" "$dir/exit32.o"; } 2>&1 || {
            echo "the 32-bit check program could not be built with binutils"
            return 2
        }
    fi
    output="$("$dir/exit32" 2>&1)" || status=$?
    [ "$status" -eq 32 ] && return 0
    # (bash's message ends in the system's reason: "Exec format error")
    echo "this kernel does not run 32-bit x86 programs (a 3-instruction 32-bit program: exit status $status${output:+, ${output##*: }})"
    return 1
}
