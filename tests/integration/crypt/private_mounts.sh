#!/bin/sh
# Runs a test binary in a private mount namespace where the service's private-key directory can
# be written without touching the machine:
#   private_mounts.sh product  BINARY...   /etc/opt/dravel/kyr/certs exists (on a private tmpfs)
#   private_mounts.sh fallback BINARY...   it does not; /certs is a private tmpfs
# /etc/opt is covered by a tmpfs in both modes, so a real /etc/opt/dravel stays out of the way.
# In fallback mode an absent /certs is created as an empty mount point and removed afterwards.
# Without root the namespace is a user namespace mapped to root (mounts work there), and a
# missing /certs cannot be made: that run is skipped (exit 77).
set -eu
mode=$1
shift
userns=
[ "$(id -u)" = 0 ] || userns=--map-root-user
created=
if [ "$mode" = fallback ] && [ ! -e /certs ]; then
  if [ -n "$userns" ]; then
    echo "skipped: /certs is missing and only root can make the mount point" >&2
    exit 77
  fi
  mkdir /certs
  created=1
fi
status=0
CRYPT_PRIVATE_MOUNTS=$mode unshare $userns --mount --propagation private sh -eu -c '
  mount -t tmpfs -o mode=0755,size=1m crypt-etc-opt /etc/opt
  if [ "$CRYPT_PRIVATE_MOUNTS" = product ]; then
    mkdir -p /etc/opt/dravel/kyr/certs
  else
    mount -t tmpfs -o mode=0700,size=1m crypt-certs /certs
  fi
  exec "$@"' sh "$@" || status=$?
if [ -n "$created" ]; then rmdir /certs; fi
exit $status
