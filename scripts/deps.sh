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
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
