# bash completion for roundcorners.
#
# The options come from the program's own --help each time, so an option the
# program gains completes without a change here. What follows an option that
# takes a value completes by the value's name in --help: FILE a file name, DIR
# a folder, R (a radius) the word max, FORMAT the formats written, SHAPE the
# corner shapes, EDGE the painters, anything else (a number, a colour)
# nothing. Other words are the inputs: PNG, JPEG,
# WebP, AVIF and HEIC files and folders, or any file when none of those
# matches (the program goes by the file's content, not its name).

# Each option of "COMMAND --help" with the name of its value, if any, one per
# line: "--out-dir DIR", "-o FILE", "--in-place". An option line starts with
# spaces and a dash, and its options end at the first double space.
_roundcorners_options() {
    local line column value item
    local -a items
    while IFS= read -r line; do
        [[ $line =~ ^\ +(-.*)$ ]] || continue
        column=${BASH_REMATCH[1]%%  *}
        value=""
        [[ $column =~ [\ =]([A-Z][A-Z_]*)\]?$ ]] && value=${BASH_REMATCH[1]}
        read -ra items <<<"${column//,/ }"
        for item in "${items[@]}"; do
            [[ $item == -* ]] && printf '%s %s\n' "${item%%[=[]*}" "$value"
        done
    done < <(LC_ALL=C "$1" --help 2>/dev/null)
}

# COMPREPLY from "compgen ARGS -- WORD", one name a line, so that names with
# spaces stay whole.
_roundcorners_compgen() {
    local word=${*: -1}
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "${@:1:$#-1}" -- "$word")
}

_roundcorners_inputs() {
    local name
    local -a images=()
    _roundcorners_compgen -f "$1"
    for name in "${COMPREPLY[@]}"; do
        case ${name,,} in
        *.png | *.jpg | *.jpeg | *.webp | *.avif | *.heic | *.heif) images+=("$name") ;;
        *) [[ -d ${name/#\~/$HOME} ]] && images+=("$name") ;;
        esac
    done
    [[ ${#images[@]} -gt 0 ]] && COMPREPLY=("${images[@]}")
}

_roundcorners() {
    local command=${1/#\~/$HOME} cur=${COMP_WORDS[COMP_CWORD]} option=${COMP_WORDS[COMP_CWORD-1]}
    # Bash splits "--out-dir=x" into "--out-dir", "=", "x".
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $option == = && $COMP_CWORD -ge 2 ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    fi
    COMPREPLY=()

    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _roundcorners_inputs "$cur"
            return
        fi
    done

    local name value
    local -a names=()
    while read -r name value; do
        names+=("$name")
        [[ $name == "$option" && -n $value ]] || continue
        case $value in
        FILE) _roundcorners_compgen -f "$cur" ;;
        DIR) _roundcorners_compgen -d "$cur" ;;
        R) mapfile -t COMPREPLY < <(compgen -W "max" -- "$cur") ;;
        FORMAT) mapfile -t COMPREPLY < <(compgen -W "png jpeg webp gif avif" -- "$cur") ;;
        SHAPE) mapfile -t COMPREPLY < <(compgen -W "round squircle bevel scoop notch square superellipse(" -- "$cur") ;;
        EDGE) mapfile -t COMPREPLY < <(compgen -W "plugin css" -- "$cur") ;;
        esac
        return
    done < <(_roundcorners_options "$command")

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
    else
        _roundcorners_inputs "$cur"
    fi
}

complete -F _roundcorners roundcorners
