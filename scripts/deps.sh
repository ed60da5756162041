#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: apt-get is skipped when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config python3 lld
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libboost-dev libboost-system-dev libboost-regex-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libxml2-dev libxmlsec1-dev libssl-dev libpq-dev libicu-dev
  unixodbc unixodbc-dev odbc-postgresql
  libldap-dev libjwt-dev libspdlog-dev libfmt-dev libre2-dev
  zlib1g-dev libarchive-dev uuid-dev libhowardhinnant-date-dev tzdata
  postgresql postgresql-client curl openssl rsync openssh-client openssh-server
  iproute2 iptables tinyproxy procps util-linux passwd e2fsprogs
  rpm bind9-dnsutils dnsmasq-base socat
  nginx-light xmlsec1 libxml2-utils  # xmllint: the token tests compare with its canonical form
  iputils-arping iputils-ping tcpdump ntpdate
  clang-19 libclang-rt-19-dev  # the sanitizer build (scripts/test.sh) and scripts/fuzz.sh
  lld-19  # clang 19 links with its own lld: faster than lld 14 on two cores
  xorriso  # the payload staging tests build their ISO images
  slapd ldap-utils  # the linked node finder's tests: each starts its own directory server
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  # slapd is only a program for the tests: no directory of its own, and no
  # daemon started by the installation (a policy that refuses every start,
  # unless the machine has one already).
  echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
  policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" > /dev/null
    $SUDO chmod 0755 "$policy"
  fi
  status=0
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [[ -n $policy ]]; then $SUDO rm -f "$policy"; fi
  ((status == 0)) || exit "$status"
fi
# Nothing of the directory server runs as a service of the machine.
if [[ -x /etc/init.d/slapd ]] && command -v update-rc.d > /dev/null; then
  $([[ $(id -u) -ne 0 ]] && echo sudo) update-rc.d slapd disable > /dev/null 2>&1 || true
fi
if command -v systemctl > /dev/null && [[ -d /run/systemd/system ]]; then
  $([[ $(id -u) -ne 0 ]] && echo sudo) systemctl disable --now slapd.service > /dev/null 2>&1 || true
fi
