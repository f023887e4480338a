# bash completion for linkstamp: one path on a brick.
complete -o filenames -f linkstamp
