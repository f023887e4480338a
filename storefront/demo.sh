# Demonstration of storefront with the stand-in gateway library: each argument
# comes back with the launcher's UTF-8 check and control-character check.
# Run from PATH, as a user would, so that argv[0] is the bare name.
PATH="$BIN:$PATH" show storefront "café" "$(printf 'bad\377byte')" "$(printf 'tab\there')" --exit 3
