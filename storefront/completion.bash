# bash completion for storefront: its arguments belong to the gateway library,
# so only file names are offered.
complete -o default -o bashdefault storefront
