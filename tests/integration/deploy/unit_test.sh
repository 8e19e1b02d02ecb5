#!/bin/sh
# unit_test.sh UNIT BINARY WORKDIR
# Checks the systemd unit with ExecStart pointed at the built daemon: `systemd-analyze verify`
# must say nothing at all (unknown keys and bad values are only warnings there), and the
# sandbox's exposure score from `systemd-analyze security --offline` must stay at the level
# measured when the unit was written (1.1); a looser sandbox fails until the bar is raised here
# on purpose. Neither needs systemd as PID 1 nor the service's user to exist.
set -eu
unit=$1 binary=$2 work=$3
max_exposure=11  # tenths: 1.1

rm -rf "$work"
mkdir -p "$work"
copy=$work/tallimer.service
sed "s|^ExecStart=/usr/sbin/tallimer\$|ExecStart=$binary|" "$unit" >"$copy"
if ! grep -qx "ExecStart=$binary" "$copy"; then
  echo "FAIL: $unit has no line ExecStart=/usr/sbin/tallimer" >&2
  exit 1
fi

status=0
out=$(systemd-analyze verify --man=no "$copy" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  printf 'FAIL: systemd-analyze verify (status %s):\n%s\n' "$status" "$out" >&2
  exit 1
fi
echo "systemd-analyze verify: no findings"

status=0
systemd-analyze security --offline=yes --no-pager --threshold=$max_exposure "$copy" || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: exposure above $max_exposure tenths (status $status)" >&2
  exit 1
fi
