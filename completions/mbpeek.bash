# bash completion for mbpeek: port address [baud]

_mbpeek()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        local device devices=()
        for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
            [[ -e $device && $device == "$cur"* ]] && devices+=("$device")
        done
        if ((${#devices[@]})); then
            COMPREPLY=("${devices[@]}")
        else
            # No serial device matches: any file will do, as for a pseudo-terminal.
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    3)
        mapfile -t COMPREPLY < <(compgen -W "9600 19200 38400 57600 115200" -- "$cur")
        ;;
    esac
}
complete -F _mbpeek mbpeek
