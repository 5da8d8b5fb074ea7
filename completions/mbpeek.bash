# bash completion for mbpeek: port address [baud]

# Where the serial devices are; only a test looks elsewhere.
_mbpeek_dev=/dev

_mbpeek()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        # PC serial ports, USB adapters, a Raspberry Pi's UARTs (ttyAMA,
        # and serial0/serial1 naming them), SPI UART HATs (ttySC), and
        # USB adapters by a name that survives replugging.
        local d=$_mbpeek_dev device devices=()
        for device in "$d"/ttyS[0-9]* "$d"/ttyUSB* "$d"/ttyACM* "$d"/ttyAMA* "$d"/ttySC* \
            "$d"/serial[0-9]* "$d"/serial/by-id/*; do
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
