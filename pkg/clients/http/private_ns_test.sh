#!/bin/sh
# Runs a test program in private mount and network namespaces, so that it may change what the
# host's client libraries see without touching the host: libcurl's own CA bundle is hidden behind
# an empty file, and the resolver asks only 127.0.0.1 (where a test may stand in a name server),
# waiting up to 30 s for an answer. ZELT_PRIVATE_NS=1 tells the tests that need this setting.
# Needs root for the namespaces, /etc/resolv.conf and the bundle file to mount over; exits 77
# (skipped) without them.
#
# usage: private_ns_test.sh CURL_CA_BUNDLE PROGRAM [ARGS...]
unshare -m -n true 2>/dev/null || exit 77
[ -e /etc/resolv.conf ] && [ -e "$1" ] || exit 77
bundle=$1
shift
exec unshare -m -n sh -ec '
  bundle=$1
  shift
  ip link set lo up
  mount --bind /dev/null "$bundle"
  conf=$(mktemp)
  printf "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  ZELT_PRIVATE_NS=1 exec "$@"' sh "$bundle" "$@"
