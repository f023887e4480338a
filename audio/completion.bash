# bash completion for the six audio programs: tagpeek, chanmerge, chansplit,
# wavrescue, pcmdiff, audjoin. Installed under each program's name; whichever is
# completed first registers all six.

# Sound file names (by extension, in any case) and folders to descend into.
# compgen reads "~" and $HOME in the word as the shell does but offers them as
# typed, so the folders come from compgen itself: a test of the offered text
# would look for a folder literally named "~" or "$HOME".
_toolbelt_sound_files()
{
    local cur=$1 f
    local -A folder=()
    compopt -o filenames 2>/dev/null
    while IFS= read -r f; do
        folder[$f]=1
        COMPREPLY+=("$f")
    done < <(compgen -d -- "$cur")
    while IFS= read -r f; do
        [[ ${folder[$f]-} ]] && continue
        case ${f,,} in
        *.wav | *.wavex | *.w64 | *.rf64 | *.aif | *.aiff | *.aifc | *.au | *.snd | *.raw | \
        *.paf | *.fap | *.svx | *.nist | *.sph | *.voc | *.ircam | *.sf | *.mat | *.mat4 | \
        *.mat5 | *.pvf | *.xi | *.htk | *.sds | *.avr | *.sd2 | *.flac | *.caf | *.wve | \
        *.prc | *.ogg | *.oga | *.opus | *.mpc | *.mp3 | *.gsm | *.vox)
            COMPREPLY+=("$f") ;;
        esac
    done < <(compgen -f -- "$cur")
}

_toolbelt_tagpeek()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--help -h --all
            --bext-description --bext-originator --bext-orig-ref --bext-umid
            --bext-orig-date --bext-orig-time --bext-coding-hist
            --str-title --str-copyright --str-artist --str-comment --str-date
            --str-album --str-license' -- "$cur")
        return
    fi
    _toolbelt_sound_files "$cur"
}

_toolbelt_chanmerge()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-o' -- "$cur")
        return
    fi
    _toolbelt_sound_files "$cur"
}

# chansplit, wavrescue, pcmdiff, audjoin: sound file names only.
_toolbelt_sound_arguments()
{
    COMPREPLY=()
    _toolbelt_sound_files "${COMP_WORDS[COMP_CWORD]}"
}

complete -F _toolbelt_tagpeek tagpeek
complete -F _toolbelt_chanmerge chanmerge
complete -F _toolbelt_sound_arguments chansplit wavrescue pcmdiff audjoin
