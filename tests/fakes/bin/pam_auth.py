#!/usr/bin/env python3
"""Stand-in for the appliance's PAM check of the root password: reads the
password from standard input (all of it, no line end stripped) and exits 0
when it equals the sandbox's root password: the text of
ZELC_ROOT/etc/tarvik-zelc/fake/root_password (taken whole), else
ZELC_FAKE_ROOT_PASSWORD, else "root-pw". Records "pam_auth.py" (never the
password) in ZELC_FAKE_ARGV. ZELC_FAKE_PAM_HANG=1 makes it wait for ever."""
import os
import sys
import time

argv_log = os.environ.get("ZELC_FAKE_ARGV")
if argv_log:
    with open(argv_log, "a") as f:
        f.write("pam_auth.py\n")
if os.environ.get("ZELC_FAKE_PAM_HANG") == "1":
    while True:
        time.sleep(60)
given = sys.stdin.buffer.read(4096 + 1)
want = os.environ.get("ZELC_FAKE_ROOT_PASSWORD", "root-pw").encode()
try:
    with open(os.environ.get("ZELC_ROOT", "") + "/etc/tarvik-zelc/fake/root_password", "rb") as f:
        want = f.read()
except OSError:
    pass
sys.exit(0 if given == want else 1)
