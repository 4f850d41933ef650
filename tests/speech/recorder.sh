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
    # KELMI_TEST_HANG_CANCEL (for "-C") and KELMI_TEST_HANG_SPEAK (for the others) may name a
    # FIFO: such a run then lasts until the test releases it (a hung speech tool, or a speaking
    # run still going).
    if [ "$1" = -C ]; then hang=$KELMI_TEST_HANG_CANCEL; else hang=$KELMI_TEST_HANG_SPEAK; fi
    if [ -n "$hang" ]; then read -r _ < "$hang"; fi ;;
esac
exit 0
