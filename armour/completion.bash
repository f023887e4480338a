# bash completion for armorize and dearmor. Installed under both names;
# whichever is completed first registers both.
_toolbelt_armour()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
    -w) mapfile -t COMPREPLY < <(compgen -W 'c' -- "$cur"); return ;; # "c" is short for CERTIFICATE
    -i | -o)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return ;;
    esac
    if [[ $1 == armorize ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-i -o -w' -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W '-i -o -h -?' -- "$cur")
    fi
}
complete -F _toolbelt_armour armorize dearmor
