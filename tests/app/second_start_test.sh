#!/usr/bin/env bash
# Second starts against the real launcher (run inside tests/support/gui-env): every kelvane://
# address of a second start starts exactly one sign-in callback, a lone address included (the
# deep-link module announces it and the argument list carries it too), and the second start ends
# with 0 without a window of its own. Each callback writes one line to the launcher's log; the
# token never does.
set -euo pipefail
launcher=$1
log="$XDG_DATA_HOME/cc.kelvane.launcher.community/logs/kelvane-launcher.log"

# Nothing may still write into the test's folders when gui-env removes them.
export MESA_SHADER_CACHE_DISABLE=true

# Its own process group, so that its web processes end with it. A GLib critical ends it: no
# second start may provoke one.
G_DEBUG=fatal-criticals setsid "$launcher" >"$HOME/first.out" 2>&1 &
first=$!
stop_launcher() {
  kill -TERM -- "-$first" 2>/dev/null || true
  for _ in $(seq 100); do
    pgrep -g "$first" >/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
}
trap stop_launcher EXIT

# Ready once the set-up hook has run: it logs the tray outcome right after it starts listening
# for addresses (no tray host runs here).
for _ in $(seq 600); do
  grep -q "could not create the tray icon" "$log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || { echo "the launcher ended early"; cat "$HOME/first.out"; exit 1; }
  sleep 0.1
done
grep -q "could not create the tray icon" "$log" || { echo "set-up did not run"; cat "$log"; exit 1; }

callbacks() { grep -c "unsolicited OAuth callback\|received a sign-in address\|not a discordauth callback" "$log" || true; }

# Waits until the log shows `want` callbacks, then a moment more so that a duplicate would show.
expect_callbacks() {
  local want=$1
  for _ in $(seq 200); do
    [ "$(callbacks)" -ge "$want" ] && break
    sleep 0.1
  done
  sleep 1
  local got
  got=$(callbacks)
  if [ "$got" -ne "$want" ]; then
    echo "expected $want sign-in callbacks, found $got"
    cat "$log"
    exit 1
  fi
}

second() {
  timeout 30 "$launcher" "$@" >"$HOME/second.out" 2>&1 || { echo "second start failed: $?"; cat "$HOME/second.out"; exit 1; }
}

second "kelvane://discordauth/SECRETTOKEN1"
expect_callbacks 1

second "kelvane://discordauth/SECRETTOKEN2" "kelvane://discordauth/SECRETTOKEN3"
expect_callbacks 3

second "KELVANE://discordauth/SECRETTOKEN4"
expect_callbacks 4

second "https://kelvane.example/"
second
expect_callbacks 4

# Addresses the URL parser reads but cannot write back are refused without a critical.
second "kelvane:.///x"
second "kelvane:/.//x"
second "kelvane:a/..//x"
expect_callbacks 4
kill -0 "$first" 2>/dev/null || { echo "an odd address ended the launcher"; cat "$HOME/first.out"; exit 1; }

if grep -q "SECRETTOKEN" "$log"; then
  echo "a token reached the log"
  exit 1
fi
kill -0 "$first"
echo "ok"
