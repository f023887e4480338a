# bash completion for bytegrid: its switches up to the first file name or "--",
# then file names.
_toolbelt_bytegrid()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -- | - | [!-]*) break ;;
        esac
    done
    if ((i == COMP_CWORD)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-de -un -iso -hex -group-by-8-bits -group-by-16-bits
            -group-by-32-bits -group-by-64-bits --' -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _toolbelt_bytegrid bytegrid
