#!/usr/bin/env bash
# Installs, from Debian's packages, everything that building, testing, the
# demo and the benchmarks need. A quick no-op when all of it is present.
set -euo pipefail

# Everything the project needs, in one place.
PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ccache
  # libraries
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev libmbedtls-dev libfmt-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev
  libgoogle-perftools-dev google-perftools libcpp-httplib-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing
  clang-16 libclang-rt-16-dev llvm
  # local control plane (kube-apiserver is built from Debian's source package)
  etcd-server golang-go golang-github-modern-go-reflect2-dev
  rsync jq openssl curl ca-certificates
  # a node beside it (kubelet and the rest are built from the same source)
  containerd runc busybox-static
  # loads the project's image archive beside containerd
  podman
  # the Debian package
  dpkg-dev debhelper
  # real CNI peers and tools that judge our outputs
  # (prometheus scrapes the agent, promtool reads its metrics page)
  prometheus
  iproute2 containernetworking-plugins bash bash-completion zsh man-db groff-base groff cmark procps iputils-ping
  # benchmarks
  hyperfine valgrind strace python3
)

SRC_LIST=/etc/apt/sources.list.d/plova-ipam-src.sources

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

need_src=0
if [[ ! -f $SRC_LIST ]]; then need_src=1; fi

if [[ ${#missing[@]} -eq 0 && $need_src -eq 0 ]]; then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

if [[ $need_src -eq 1 ]]; then
  # kube-apiserver is built from the kubernetes source package.
  $SUDO tee "$SRC_LIST" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

echo "install-deps: installing ${missing[*]:-source index}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
