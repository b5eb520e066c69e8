#!/usr/bin/env bash
# The Windows program's `stats` command under Wine (the same checks as the Linux program's,
# tests/e2e/stats_cli.sh), then the WinHTTP client, the statistics report and the installer
# download from the unit tests against a local server on 127.0.0.1. That server speaks plain http:
# Wine's TLS takes its authorities from the system's store, which a test must not change, so the
# https-only checks (manifests, untrusted certificates) run in the Linux build only. Cancelling a
# request is left out too: Wine 8's WinHTTP does not abandon a read blocked on a closed handle (it
# ends at the request's time limit instead), which Windows documents and does.
# Usage: test_stats.sh <path of lanecaster.exe> <path of lc_fake_router.exe>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
tests_exe="$(dirname "$2")/lanecaster_tests.exe"

lc_stats_run() {  # <stdout file> <stderr file> words...
  local out=$1 err=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@" >"$out" 2>"$err"
}

# The command's checks end the script with their status; the client's run first, in a subshell.
client_status=0
if command -v python3 >/dev/null && [[ -x $tests_exe || -f $tests_exe ]]; then
  (
    scratch=$(mktemp -d)
    trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/root"
    python3 "$here/../unit/support/http_server.py" --root "$scratch/root" --port-file "$scratch/port" &
    server=$!
    for _ in $(seq 100); do [[ -s $scratch/port ]] && break; sleep 0.1; done
    [[ -s $scratch/port ]] || { echo "FAIL: the test server did not start" >&2; exit 1; }
    LC_TEST_HTTP_URL="http://127.0.0.1:$(cat "$scratch/port")" LC_TEST_HTTP_ROOT="$(winepath -w "$scratch/root")" \
      WINEDEBUG=-all LC_ALL=C.UTF-8 wine "$tests_exe" --gtest_brief=1 \
      --gtest_filter='HttpClientTest.*:TelemetryServer.*:UpdateServer.Download*:UpdateServer.FailedDownloads*-HttpClientTest.CancellationEndsARequest'
  ) || client_status=1
  [[ $client_status -eq 0 ]] && echo "ok: WinHTTP client against the local server" || echo "FAIL: WinHTTP client" >&2
else
  echo "note: no python3 or no test executable: the WinHTTP client is not run here"
fi

stats_failed=$client_status
# shellcheck source=SCRIPTDIR/../e2e/stats_cli.sh
source "$here/../e2e/stats_cli.sh"
