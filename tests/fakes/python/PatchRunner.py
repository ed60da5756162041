"""Stand-in of a payload's patch script.

Copied by tests to <stage>/scripts/patches/PatchRunner.py. Each run appends
one JSON line to calls.jsonl beside it: its argv, its pid and, when
"--userData" is given, that file's text and mode. What a phase does comes
from plan.json beside it, keyed by phase:
  {"discovery": {"output": {...}, "marker": true, "print": "text",
                 "exit": 0, "hang": false}}
"output" is written to the "--outputFile" path (absent: the file is left
alone); "marker" leaves the discovery marker in the stage directory; "hang"
sleeps (bounded) until killed.
"""
import json
import os
import stat
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
phase = args[0] if args else ""


def value_after(flag):
    if flag in args:
        i = args.index(flag)
        if i + 1 < len(args):
            return args[i + 1]
    return None


record = {"argv": sys.argv, "pid": os.getpid(), "userData": None, "userDataMode": None}
user_data = value_after("--userData")
if user_data is not None:
    with open(user_data) as f:
        record["userData"] = f.read()
    record["userDataMode"] = stat.S_IMODE(os.stat(user_data).st_mode)

try:
    with open(os.path.join(here, "plan.json")) as f:
        plan = json.load(f).get(phase, {})
except FileNotFoundError:
    plan = {}

if "output" in plan:
    with open(value_after("--outputFile"), "w") as f:
        json.dump(plan["output"], f)
if plan.get("marker"):
    stage = os.path.dirname(os.path.dirname(here))
    os.makedirs(os.path.join(stage, "patch_stage_directory"), exist_ok=True)
    with open(os.path.join(stage, "patch_stage_directory", "patch_phase_context.json"), "w") as f:
        f.write("{}")
if "print" in plan:
    print(plan["print"], flush=True)

# The record goes last, so a test that sees it knows the run got this far.
# It holds the answers, secrets among them: readable by the owner only.
fd = os.open(os.path.join(here, "calls.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
with os.fdopen(fd, "a") as f:
    f.write(json.dumps(record) + "\n")

if plan.get("hang"):
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        time.sleep(0.5)
sys.exit(plan.get("exit", 0))
