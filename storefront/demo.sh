# Demonstration of storefront with the stand-in gateway library: each argument
# comes back with the launcher's UTF-8 check and control-character check.
show "$BIN/storefront" "café" "$(printf 'bad\377byte')" "$(printf 'tab\there')" --exit 3
