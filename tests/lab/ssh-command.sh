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
# rsync's server takes its paths over its own protocol (the sender passes
# --protect-args), so they cannot be rewritten here: it runs chrooted in a
# view of the appliance, the root's folders beside the machine's programs,
# in a mount namespace of the session's own.
if [ "${1:-}" = rsync ] && [ "${2:-}" = --server ]; then
  exec unshare --mount --propagation private bash -c '
    set -e
    m=/mnt
    mount -t tmpfs -o mode=755 tmpfs "$m"
    for e in "$ZELC_ROOT"/*; do
      n=${e##*/}
      case "$n" in usr | dev | bin | sbin | lib | lib32 | lib64) continue ;; esac
      if [ -d "$e" ] && [ ! -L "$e" ]; then
        mkdir "$m/$n"
        mount --rbind "$e" "$m/$n"
      fi
    done
    for d in usr dev; do
      mkdir "$m/$d"
      mount --rbind "/$d" "$m/$d"
    done
    for l in bin sbin lib lib32 lib64; do
      if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$m/$l"; fi
    done
    exec chroot "$m" "$@"' rsync-session "$@"
fi
words=()
for w in "$@"; do
  case "$w" in
    "$ZELC_LAB"/* | "$ZELC_ROOT"/*) words+=("$w") ;;
    /*) words+=("$ZELC_ROOT$w") ;;
    *) words+=("$w") ;;
  esac
done
exec "${words[@]}"
