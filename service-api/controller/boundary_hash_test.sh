#!/bin/sh
# boundary_hash_test.sh <cmake> <BoundaryHash.cmake>: the hash changes when a header
# that a boundary header includes only indirectly changes, and not otherwise.
set -eu
cmake=$1 script=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/service-api" "$dir/base" "$dir/other"
printf '#include "base/a.h"\n' >"$dir/service-api/api.h"
printf '#include "base/b.h"\n' >"$dir/base/a.h"
printf 'struct B { int x; };\n' >"$dir/base/b.h"
printf 'struct Unrelated {};\n' >"$dir/other/c.h"
hash() { "$cmake" -DROOT="$dir" -DOUT="$dir/out.h" -P "$script" && cat "$dir/out.h"; }
first=$(hash)
printf 'struct Unrelated { int y; };\n' >"$dir/other/c.h"
[ "$(hash)" = "$first" ] || { echo "an unrelated header changed the hash"; exit 1; }
printf 'struct B { int x; long y; };\n' >"$dir/base/b.h"
[ "$(hash)" != "$first" ] || { echo "an indirectly included header did not change the hash"; exit 1; }
