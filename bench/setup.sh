#!/usr/bin/env bash
# Installs the packages only the benchmarks need: the two standard SOCKS5 relays that
# socks_bench.sh measures beside ours. Kept apart from the project's own set-up so that building
# and testing never install them.
exec "$(dirname "$0")/../scripts/setup.sh" dante-server microsocks
