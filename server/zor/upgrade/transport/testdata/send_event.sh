#!/bin/bash
# The peer script of the tests, keeping the contract of the installed one:
#   send_event.sh EVENT   writes EVENT as the request
#   send_event.sh file    uses the request already in place
# then signals the service, waits for the response and prints it. The lock
# is held from the request to the answer, so two senders never cross, and a
# response left by a sender that gave up is removed first. The service's pid
# is read from /var/run/tarvik-zelc/zelc.pid. Under ZELC_ROOT (the lab's
# appliances) both lie below that root.
set -u
root=${ZELC_ROOT:-}
dir=$root/var/run/tarvik-zelc/zor/upgrade
[ "$#" -eq 1 ] || { echo "usage: send_event.sh EVENT|file" >&2; exit 2; }
umask 077
exec 9>>"$dir/event.lock" || exit 1
flock 9 || exit 1
# Builtins where they serve: every program started adds to each round trip.
[ -e "$dir/event.response" ] && rm -f "$dir/event.response"
if [ "$1" != file ]; then
  printf '%s' "$1" >"$dir/event.request" || exit 1
fi
read -r pid <"$root/var/run/tarvik-zelc/zelc.pid" || exit 1
kill -USR1 "$pid" || exit 1
n=0 pause=
while [ ! -e "$dir/event.response" ]; do
  n=$((n + 1))
  if [ "$n" -gt 200 ]; then
    kill -0 "$pid" 2>/dev/null || { echo "send_event.sh: the service ended" >&2; exit 1; }
    # The pause is read's time-out on a pipe that no one writes to: a sleep
    # program every 2 ms cost about 12 ms of CPU each on a loaded machine.
    [ -n "$pause" ] || exec {pause}<> <(:) || exit 1
    read -r -t 0.002 -u "$pause" _ || true
  fi
done
IFS= read -r answer <"$dir/event.response" || true
printf '%s' "$answer"
