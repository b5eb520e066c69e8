# Shared helpers of the end-to-end tests. Source it from a test script:
#
#   source "$(dirname "$0")/lib.sh"
#   lc_require_netns               # exit 77 (skipped) without root or network namespaces
#   ns=$(lc_netns client)          # a namespace with a unique name, removed when the script ends
#   lc_veth "$ns" wan1 "$up" p1    # a veth pair between two namespaces, both ends up
#   lc_in "$ns" ip addr ...        # run a command inside a namespace
#   lc_expect_eq "what" "$want" "$got"
#
# Everything a test creates lives in namespaces this file made; the machine's own namespace is
# never touched. On exit (normal, failure or signal) every namespace made here is deleted and
# every background process started with lc_bg is stopped.

set -euo pipefail

LC_BG_PIDS=()
LC_FAILED=0
# The namespaces this test made, one a line. A file rather than a variable, because lc_netns runs
# in a command substitution's subshell.
LC_NS_LIST=$(mktemp /tmp/lc-e2e-ns.XXXXXX)

lc_cleanup() {
  local status=$?
  local pid ns
  for pid in "${LC_BG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  while read -r ns; do
    ip netns delete "$ns" 2>/dev/null || true
  done <"$LC_NS_LIST"
  rm -f "$LC_NS_LIST"
  exit "$status"
}
trap lc_cleanup EXIT
trap 'exit 130' INT TERM

# Skips the test (exit 77) unless it can create network namespaces.
lc_require_netns() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: needs root for network namespaces"
    exit 77
  fi
  if ! command -v ip >/dev/null; then
    echo "skipped: the ip tool (iproute2) is missing"
    exit 77
  fi
  local probe="lc-probe-$$-$RANDOM"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "skipped: cannot create network namespaces here"
    exit 77
  fi
  ip netns delete "$probe"
}

# Creates a namespace named lc-<role>-<pid>-<random> with its loopback up; prints the name.
lc_netns() {
  local name="lc-$1-$$-$RANDOM"
  ip netns add "$name"
  echo "$name" >>"$LC_NS_LIST"
  ip -n "$name" link set lo up
  echo "$name"
}

# Runs a command inside a namespace.
lc_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# A veth pair: <name> in <ns>, <peer> in <peer-ns>, both up.
lc_veth() {
  local ns=$1 name=$2 peerNs=$3 peer=$4
  ip -n "$ns" link add "$name" type veth peer name "$peer" netns "$peerNs"
  ip -n "$ns" link set "$name" up
  ip -n "$peerNs" link set "$peer" up
}

# Starts a command in the background and stops it at clean-up. Call it directly (not in $(...)).
lc_bg() {
  "$@" &
  LC_BG_PIDS+=("$!")
}

# Waits up to about 5 s for a command to succeed.
lc_wait_for() {
  local i
  for i in $(seq 50); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

# The interface index of <name> in <ns>.
lc_ifindex() {
  ip netns exec "$1" cat "/sys/class/net/$2/ifindex"
}

# Compares two texts; on a difference prints both and marks the test failed (it goes on, so
# that one run shows every difference).
lc_expect_eq() {
  local what=$1 want=$2 got=$3
  if [[ "$want" != "$got" ]]; then
    echo "FAIL: $what" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
    LC_FAILED=1
  else
    echo "ok: $what"
  fi
}

# Ends the test with the overall result.
lc_finish() {
  if [[ $LC_FAILED -ne 0 ]]; then
    echo "FAILED" >&2
    exit 1
  fi
  echo "PASSED"
  exit 0
}
