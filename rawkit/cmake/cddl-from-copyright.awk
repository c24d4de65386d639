# Prints the CDDL-1.0 licence paragraph of a machine-readable Debian
# copyright file as plain text: continuation lines lose their leading space,
# and a line holding only "." (after its indentation) becomes an empty line.
/^License: CDDL-1.0$/ { inside = 1; next }
inside && /^[^ ]/ { exit }
inside { sub(/^ /, ""); if ($0 ~ /^[[:space:]]*\.$/) $0 = ""; print }
