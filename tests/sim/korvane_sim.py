#!/usr/bin/env python3
"""Korvane server simulator for tests: a SOAP server with an in-memory inventory.

Prints one JSON line with its ports and certificate thumbprints on stdout, then
serves until its standard input closes or its parent goes away.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvanesim.server import run  # noqa: E402


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fixture", default=os.path.join(here, "fixtures", "default.json"),
                    help="inventory description (JSON)")
    ap.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (127.0.0.1 or ::1)")
    ap.add_argument("--https-port", type=int, default=0, help="HTTPS port (0: any free one)")
    ap.add_argument("--http-port", type=int, default=0, help="plain HTTP port (0: any free one)")
    ap.add_argument("--info-file", help="also write the JSON start line to this file")
    ap.add_argument("--no-stdin-watch", action="store_true",
                    help="keep running when standard input closes (stop with SIGTERM)")
    ap.add_argument("--lifetime", type=float, default=0, help="stop after this many seconds (0: no limit)")
    ap.add_argument("--secure-cookies", choices=["https", "always"], default="https",
                    help="mark the session cookie Secure on HTTPS only, or also on plain HTTP")
    ap.add_argument("--lan-netns", help="network namespace (path) of the lab's lan, for --lan-host")
    ap.add_argument("--lan-host", action="append", default=[],
                    help="also listen on this documentation address (ports 443 and 80) inside --lan-netns")
    ap.add_argument("--sidecar-socket", help="also serve a sidecar proxy stand-in on this unix socket")
    ap.add_argument("--appliance-sidecar", action="append", default=[], metavar="PATH=SERVICE_SOCKET",
                    help="also serve one appliance's sidecar stand-in on PATH: its own paths below /lcm/ go to "
                         "the service on SERVICE_SOCKET (the appliance's reverse proxy route)")
    ap.add_argument("--verbose", action="store_true", help="log every HTTP request to stderr")
    a = ap.parse_args()
    return run({"fixture": a.fixture, "host": a.host, "https_port": a.https_port, "http_port": a.http_port,
                "info_file": a.info_file, "stdin_watch": not a.no_stdin_watch, "lifetime": a.lifetime,
                "secure_cookies": a.secure_cookies, "verbose": a.verbose,
                "lan_netns": a.lan_netns, "lan_hosts": a.lan_host, "sidecar_socket": a.sidecar_socket,
                "appliance_sidecars": a.appliance_sidecar})


if __name__ == "__main__":
    rc = main()
    # Everything is stopped and removed by now; the interpreter's own
    # teardown only made every test that stops a simulator wait longer.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(rc)
