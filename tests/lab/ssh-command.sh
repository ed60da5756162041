#!/usr/bin/env bash
# The command of every ssh session into a lab appliance (sshd's
# ForceCommand). Peers name the appliance's files as the appliance does
# ("/storage/...", the peer script under "/var/lib/tarvik-zelc"); here they
# lie under ZELC_ROOT, so each absolute path among the words moves below it,
# except paths inside the lab's own folder (ZELC_LAB). The words are split as
# the session's shell would split them.
set -u
cmd=${SSH_ORIGINAL_COMMAND:-}
[ -n "$cmd" ] || exec bash -l
eval "set -- $cmd"
words=()
for w in "$@"; do
  case "$w" in
    "$ZELC_LAB"/* | "$ZELC_ROOT"/*) words+=("$w") ;;
    /*) words+=("$ZELC_ROOT$w") ;;
    *) words+=("$w") ;;
  esac
done
exec "${words[@]}"
