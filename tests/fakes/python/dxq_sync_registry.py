"""Stand-in of the server's registry sync tool, installed by the lab at
/usr/lib/tarvik/site-packages/jhw/db_tool/dxq_sync_registry.py of an
appliance. "--operation clean_cache" empties the registry cache folder
(ZELC_ROOT/var/cache/dxq-registry); any other operation is refused."""
import os
import shutil
import sys

args = sys.argv[1:]
if len(args) != 2 or args[0] != "--operation":
    print("usage: dxq_sync_registry.py --operation clean_cache", file=sys.stderr)
    sys.exit(2)
if args[1] != "clean_cache":
    print("dxq_sync_registry.py: unknown operation %s" % args[1], file=sys.stderr)
    sys.exit(2)
cache = os.environ.get("ZELC_ROOT", "") + "/var/cache/dxq-registry"
shutil.rmtree(cache, ignore_errors=True)
os.makedirs(cache, exist_ok=True)
print("registry cache cleaned")
