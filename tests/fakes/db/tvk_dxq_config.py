#!/usr/bin/env python3
"""Stand-in for the engine's configuration tool: "--action upgrade_inplace
--PQY-mode" upgrades the stopped cluster of ZELC_ROOT/storage/db/zpostgres
with the real pg_upgrade into a new cluster (binaries of ZELC_PG_BIN, old
and new alike), keeps its configuration files and puts it in the old
one's place."""
import os
import shutil
import subprocess
import sys

args = sys.argv[1:]
if args != ["--action", "upgrade_inplace", "--PQY-mode"]:
    sys.exit("usage: tvk_dxq_config.py --action upgrade_inplace --PQY-mode")
root = os.environ["ZELC_ROOT"]
pgbin = os.environ.get("ZELC_PG_BIN", "/usr/lib/postgresql/15/bin")
old = os.path.join(root, "storage/db/zpostgres")
new = old + ".new"
work = os.path.join(root, "pg_upgrade_work")
for d in (new, work):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.chown(d, "postgres", "postgres")
os.chmod(new, 0o700)


def as_pg(cmd):
    subprocess.run(["runuser", "-u", "postgres", "--"] + cmd, cwd=work, check=True)


as_pg([pgbin + "/initdb", "-D", new, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"])
as_pg([pgbin + "/pg_upgrade", "-b", pgbin, "-B", pgbin, "-d", old, "-D", new, "-U", "postgres",
       "--socketdir", work, "--no-sync"])
for f in ("postgresql.conf", "pg_hba.conf", "pg_ident.conf"):
    shutil.copy2(os.path.join(old, f), os.path.join(new, f))
    shutil.chown(os.path.join(new, f), "postgres", "postgres")
os.rename(old, old + ".old")
os.rename(new, old)
print("upgrade_inplace done")
