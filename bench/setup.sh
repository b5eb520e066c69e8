#!/usr/bin/env bash
# Installs the packages only the benchmarks need: the two standard SOCKS5 relays that
# socks_bench.sh measures beside ours. Kept apart from scripts/setup.sh so that building and testing
# never install them. Idempotent: when all are present it prints nothing and changes nothing.
set -euo pipefail

packages=(dante-server microsocks)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    exec sudo --preserve-env=DEBIAN_FRONTEND "$0" "$@"
  fi
  echo "bench setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "bench setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/lanecaster-bench-apt.log 2>&1; then
  apt-get update -q >>/tmp/lanecaster-bench-apt.log 2>&1
  apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/lanecaster-bench-apt.log 2>&1 || {
    tail -n 30 /tmp/lanecaster-bench-apt.log >&2
    exit 1
  }
fi
