"""Stand-in of the database configuration tool: "--action upgrade_inplace
--PQY-mode" upgrades the configuration in place, which for a cluster of the
same major release changes nothing; other actions are refused."""
import sys

if sys.argv[1:3] != ["--action", "upgrade_inplace"]:
    print("usage: tvk_dxq_config.py --action upgrade_inplace [--PQY-mode]", file=sys.stderr)
    sys.exit(2)
print("configuration upgraded in place")
