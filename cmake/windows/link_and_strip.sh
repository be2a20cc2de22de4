#!/bin/sh
# link_and_strip.sh OBJCOPY LINK-COMMAND...: runs the link command of a shipped program, then moves
# its debug information to OUTPUT.debug and strips OUTPUT, which names that file in its
# .gnu_debuglink section. A link launcher (RULE_LAUNCH_LINK), as CMake adds steps after a link only
# in the folder that defines the program.
set -eu
objcopy=$1
shift
"$@"
output=
previous=
for word in "$@"; do
  [ "$previous" = "-o" ] && output=$word
  previous=$word
done
[ -n "$output" ] || { echo "link_and_strip.sh: no -o in the link command" >&2; exit 1; }
"$objcopy" --only-keep-debug "$output" "$output.debug"
"$objcopy" --strip-all --add-gnu-debuglink="$output.debug" "$output"
