#!/bin/sh
# Runs a test program in private mount and network namespaces, so that it may change what the
# host's client libraries see without touching the host: libcurl's own CA bundle is hidden behind
# an empty file, and the resolver asks only 127.0.0.1 (where a test may stand in a name server),
# waiting up to 30 s for an answer. ZELT_PRIVATE_NS=1 tells the tests that need this setting.
# Needs root for the namespaces and an /etc/resolv.conf to mount over, and fails without them
# rather than skip. Where there is no bundle file, libcurl has none already: nothing to hide.
#
# usage: private_ns_test.sh CURL_CA_BUNDLE PROGRAM [ARGS...]
fail() {
  echo "private_ns_test.sh: $* (this test is not skipped)" >&2
  exit 1
}
unshare -m -n true 2>/dev/null || fail "needs root, mount namespaces and network namespaces"
[ -e /etc/resolv.conf ] || fail "no /etc/resolv.conf to mount the test's resolver settings over"
bundle=$1
shift
exec unshare -m -n sh -ec '
  bundle=$1
  shift
  ip link set lo up
  if [ -e "$bundle" ]; then mount --bind /dev/null "$bundle"; fi
  conf=$(mktemp)
  printf "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  ZELT_PRIVATE_NS=1 exec "$@"' sh "$bundle" "$@"
