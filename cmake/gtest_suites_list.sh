#!/bin/sh
# gtest_suites_list.sh FILE: lists the GoogleTest programs named in FILE, one
# "<program><tab><folder><tab><output>" a line, with --gtest_list_tests into
# <output>, as many at once as this process may use cores. A listing that
# fails leaves no output: the folder's script then lists the program itself
# and reports the failure. LeakSanitizer's pass at exit is left out (about
# 0.1 s a listing); the tests keep the options they were given.
xargs -d '\n' -P "$(nproc)" -n 1 sh -c '
  set -f
  IFS=$(printf "\t")
  set -- $1
  cd "$2" || exit 0
  if ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 60 "$1" --gtest_list_tests \
      >"$3.tmp" 2>/dev/null; then
    mv -f "$3.tmp" "$3"
  else
    rm -f "$3.tmp"
  fi
  exit 0' sh <"$1"
