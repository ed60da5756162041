#!/usr/bin/env bash
# The command of every ssh session into a lab appliance (sshd's
# ForceCommand). Peers name the appliance's files as the appliance does
# ("/storage/...", the peer script under "/var/lib/tarvik-zelc"); here they
# lie under ZELC_ROOT, so each absolute path among the words moves below it,
# except paths inside the lab's own folder (ZELC_LAB). The words are split as
# the session's shell would split them.
set -u
# rsync's server takes its paths over its own protocol (the sender passes
# --protect-args), so they cannot be rewritten here: it runs chrooted in a
# view of the appliance, the root's folders beside the machine's programs.
# The view is made once in sshd's own mount namespace when it starts
# (--make-view DIR); a session whose root has other folders by now makes
# one of its own in a mount namespace of the session's own.
view_dirs() {
  local e n
  for e in "$ZELC_ROOT"/*; do
    n=${e##*/}
    case "$n" in usr | dev | bin | sbin | lib | lib32 | lib64) continue ;; esac
    if [ -d "$e" ] && [ ! -L "$e" ]; then printf '%s\n' "$n"; fi
  done
}
make_view() {
  local m=$1 n d l
  mount -t tmpfs -o mode=755 tmpfs "$m"
  while IFS= read -r n; do
    mkdir "$m/$n"
    mount --rbind "$ZELC_ROOT/$n" "$m/$n"
  done < <(view_dirs)
  for d in usr dev; do
    mkdir "$m/$d"
    mount --rbind "/$d" "$m/$d"
  done
  for l in bin sbin lib lib32 lib64; do
    if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$m/$l"; fi
  done
}
if [ "${1:-}" = --make-view ]; then  # ZELC_ROOT=ROOT ssh-command.sh --make-view DIR
  set -e
  mkdir -p "$2"
  make_view "$2"
  view_dirs > "$2.dirs"
  exit 0
fi
cmd=${SSH_ORIGINAL_COMMAND:-}
[ -n "$cmd" ] || exec bash -l
eval "set -- $cmd"
if [ "${1:-}" = rsync ] && [ "${2:-}" = --server ]; then
  view=/run/lab-view
  if [ -f "$view.dirs" ] && [ "$(view_dirs)" = "$(<"$view.dirs")" ]; then
    exec chroot "$view" "$@"
  fi
  export -f view_dirs make_view
  exec unshare --mount --propagation private bash -c '
    set -e
    make_view /mnt
    exec chroot /mnt "$@"' rsync-session "$@"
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
