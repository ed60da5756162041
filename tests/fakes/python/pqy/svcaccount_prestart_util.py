"""Stand-in of the service-account pre-start utility: on the appliance it
makes a service's account with the server again when its credentials are
gone. Here the managed server keeps the account; what it would hand out is
the file ZELC_FAKE_SVCACCOUNT names, written below ZELC_ROOT as the
appliance keeps it ("/var/cache/svcaccounts/NAME/.NAME", 0600)."""
import logging
import os
import re


def setup_service_account(name):
    if not isinstance(name, str) or not re.fullmatch(r"[a-z][a-z0-9_-]{0,63}", name):
        raise ValueError("not a service name: %r" % (name,))
    root = os.environ.get("ZELC_ROOT", "")
    folder = os.path.join(root + "/var/cache/svcaccounts", name)
    path = os.path.join(folder, "." + name)
    if os.path.exists(path):
        logging.info("service account of %s is in place", name)
        return
    given = os.environ.get("ZELC_FAKE_SVCACCOUNT")
    if not given:
        raise RuntimeError("the service account of %s is gone and cannot be made again" % name)
    with open(given, "rb") as f:
        secret = f.read()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, secret)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(path + ".new", path)
    logging.info("service account of %s made again", name)
