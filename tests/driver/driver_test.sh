#!/usr/bin/env bash
# The driver answers main-thread commands and tasks, rejects unknown names, and prints events.
set -euo pipefail
driver=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home
out=$(printf '%s\n' 'app_version' 'Login' 'music_status' 'install_game' 'change_volume {"volume":"x"}' | "$driver")
echo "$out"
grep -q '^unknown 2 Command Login not found$' <<<"$out"
grep -q '^answer 3 ' <<<"$out"
grep -q '^answer 4 error ' <<<"$out"
grep -q '^answer 5 error ".*volume.*change_volume' <<<"$out"
[ "$(grep -c '^answer ' <<<"$out")" -eq 4 ]
