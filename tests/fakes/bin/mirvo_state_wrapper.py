"""Stand-in for the directory service's state script: "get --outputFile FILE"
writes $ZELC_FAKE_MIRVO_STATE (default "NORMAL" and a line end) into FILE.
$ZELC_FAKE_MIRVO_EXIT exits with that status instead, writing nothing;
$ZELC_FAKE_MIRVO_HANG set waits a minute first (until killed). The command
line is appended to $ZELC_FAKE_ARGV when set."""
import os
import sys
import time

args = sys.argv[1:]
if os.environ.get("ZELC_FAKE_ARGV"):
    with open(os.environ["ZELC_FAKE_ARGV"], "a") as f:
        f.write("mirvo_state_wrapper.py " + " ".join(args) + "\n")
if len(args) != 3 or args[0] != "get" or args[1] != "--outputFile":
    sys.stderr.write("usage: mirvo_state_wrapper.py get --outputFile FILE\n")
    sys.exit(2)
if os.environ.get("ZELC_FAKE_MIRVO_HANG"):
    time.sleep(60)
code = int(os.environ.get("ZELC_FAKE_MIRVO_EXIT", "0"))
if code:
    sys.stderr.write("mirvo_state_wrapper.py: cannot reach the directory service\n")
    sys.exit(code)
with open(args[2], "w") as f:
    f.write(os.environ.get("ZELC_FAKE_MIRVO_STATE", "NORMAL\n"))
print("state written")
