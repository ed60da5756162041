#!/usr/bin/python3
"""Stand-in for the appliance's PAM check of the root password: the
password is the whole standard input; exit status 0 when its SHA-256 (hex)
is the one in the file ZELC_FAKE_ROOT_PASSWORD_FILE, 1 otherwise, 2 when
there is no such file."""
import hashlib
import hmac
import os
import sys

path = os.environ.get("ZELC_FAKE_ROOT_PASSWORD_FILE", "")
try:
    with open(path) as f:
        want = f.read().strip()
except OSError:
    sys.exit(2)
# The password bytes as they came, a line end included.
got = hashlib.sha256(sys.stdin.buffer.read(4096)).hexdigest()
sys.exit(0 if want and hmac.compare_digest(want, got) else 1)
