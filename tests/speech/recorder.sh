#!/bin/bash
# Stand-in for a program the shell starts (spd-say, which, xdg-open), installed under that name
# first on PATH. Every run appends one record to $KELMI_TEST_RUN_LOG: a line "NAME ARGC", then
# each argument ended by a NUL byte, so arguments may hold blanks and line breaks.
name=${0##*/}
{
  /usr/bin/flock 9
  printf '%s %d\n' "$name" "$#" >&9
  for arg in "$@"; do printf '%s\0' "$arg" >&9; done
} 9>>"$KELMI_TEST_RUN_LOG"
case $name in
  which) exec /usr/bin/which "$@" ;;
  spd-say)
    # A speaking run (not "-C") lasts this long, to tell "waited for" from "started".
    if [ -n "$KELMI_TEST_SPEAK_SECONDS" ] && [ "$1" != -C ]; then /bin/sleep "$KELMI_TEST_SPEAK_SECONDS"; fi ;;
esac
exit 0
