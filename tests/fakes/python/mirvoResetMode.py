"""Stand-in of the directory service's mode script: resetMode() puts the
service back in its normal mode after an upgrade. Here it records the reset
in the lab's events file (ZELC_LAB_EVENTS) when there is one."""

import os
import time


def resetMode():
    events = os.environ.get("ZELC_LAB_EVENTS")
    if events:
        with open(events, "a") as f:
            f.write("%.6f %s mirvo-reset-mode\n" % (time.time(), os.environ.get("ZELC_LAB_APPLIANCE", "?")))
    print("Directory service mode reset")
