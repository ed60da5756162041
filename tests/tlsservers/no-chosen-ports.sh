#!/bin/sh
# Fails when a test source picks a free port, lets it go and has a server
# take it later: between the two another run on the machine may take it.
# A server binds port 0 itself and reports the port, is handed a socket
# already bound, or has a fixed port in a network namespace of the test's
# own (docs/testing-network.md).
#
#   tests/tlsservers/no-chosen-ports.sh [source root]
root=${1:-$(dirname "$0")/../..}
cd "$root" || exit 2
files=$( (find server http util quarnlib quarnrt -name '*_test.cpp' -o -name '*_testing.h' -o -name '*_testing.cpp'
          find tests bench -name '*.cpp' -o -name '*.h' -o -name '*.py') 2>/dev/null | sort)
# The helper by its usual names, and a C/C++ or Python body that reads the
# port bound, closes the socket and hands the number on.
found=$(echo "$files" | xargs perl -0777 -ne '
  my $hit = /\b(?:FreePort|free_port|PickPort|pick_port|UnusedPort|unused_port)\s*\(/
         || /getsockname\s*\([^{}]*?\bclose\s*\([^{}]*?return\s+[^;{}]*port/s
         || /getsockname\(\)\[1\][^\n]*\n(?:[^\n]*\n){0,3}?[^\n]*\.close\(\)/;
  print "$ARGV\n" if $hit;')
if [ -n "$found" ]; then
  echo "a port chosen and let go before a server takes it:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no chosen ports"
