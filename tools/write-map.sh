#!/bin/sh
# write-map.sh EXECUTABLE OUTPUT: the symbol map of an executable, read by its crash reports: a
# header line with "Address", then one line per code symbol, " 0001:<offset> <name> <address> f
# <module>", the address relative to the load base (nm's figure for a position-independent program).
set -eu
exe="$1"
out="$2"
name=$(basename "$exe")
{
    printf ' %s\n\n Preferred load address is 0000000000000000\n\n' "$name"
    printf '  Address         Publics by Value              Rva+Base               Lib:Object\n\n'
    nm -n --defined-only "$exe" | awk -v lib="$name" '
        NF >= 3 && $2 ~ /^[tTwW]$/ { printf " 0001:%s       %s %s f   %s\n", substr($1, length($1) - 7), $3, $1, lib }'
} >"$out.tmp"
mv "$out.tmp" "$out"
