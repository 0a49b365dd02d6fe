#!/usr/bin/env bash
# Runs the test command on Debian 13 (trixie) as a new user would: a fresh
# minimal Debian 13 root made with debootstrap from the mirror of this
# machine's own Debian entry, a clean clone of the repository's HEAD in it,
# and ./scripts/test.sh there (which installs what it needs). Run as root
# (debootstrap and chroot need it).
#
#   scripts/debian13-check.sh [DIR]
#
# DIR (default: a new directory under ${TMPDIR:-/tmp}) must not exist; it is
# removed at the end unless QM_KEEP_ROOT=1. Whatever is mounted in the root
# (debootstrap's /proc, the check's /proc, /sys and /dev) is mounted in a
# mount namespace of the check's own, so it vanishes with the check, however
# that ends.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-sources.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13-check: needs root (debootstrap, chroot)" >&2
  exit 1
fi
# Everything below, debootstrap's own mounts too, in a mount namespace.
if [ -z "${QM_DEBIAN13_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env QM_DEBIAN13_NAMESPACE=1 bash "$0" "$@"
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "debian13-check: needs debootstrap (apt-get install debootstrap)" >&2
  exit 1
fi
read -r mirror _ < <(debian_mirror "$(debian_codename)") || true
if [ -z "${mirror:-}" ]; then
  echo "debian13-check: found no Debian entry for this machine's release in /etc/apt to take the mirror from" >&2
  exit 1
fi

root=${1:-}
if [ -z "$root" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/quenmire-debian13.XXXXXX")
  rmdir "$root"
fi
if [ -e "$root" ]; then
  echo "debian13-check: $root exists already" >&2
  exit 1
fi
root=$(realpath -m "$root")
# findmnt's raw output escapes blanks and backslashes, so a root whose path
# has them could not be matched against its mounts, and then would be
# removed through one.
case $root in
  *[[:space:]\\]*)
    echo "debian13-check: '$root': a root path with blanks or backslashes is not supported" >&2
    exit 1
    ;;
esac
# What is mounted under the root, in this namespace, deepest first (the path
# compared as it is, not as a pattern).
mounts_under_root() { findmnt -rn -o TARGET | awk -v root="$root" '$0 == root || index($0, root "/") == 1' | sort -r; }
remove_root() {
  # Whatever debootstrap left mounted goes first (in this namespace only);
  # nothing is ever deleted through a mount.
  mounts_under_root | while read -r target; do umount -l "$target" 2>/dev/null || true; done
  if [ "${QM_KEEP_ROOT:-0}" = 1 ]; then
    echo "debian13-check: root kept in $root"
  elif [ -d "$root" ] && [ -z "$(mounts_under_root)" ]; then
    rm -rf "$root"
  else
    echo "debian13-check: $root is still mounted; not removed" >&2
  fi
}
trap remove_root EXIT

log="$root.debootstrap.log"
echo "debian13-check: Debian 13 root in $root from $mirror"
start=$SECONDS
if ! debootstrap --variant=minbase trixie "$root" "$mirror" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "debian13-check: debootstrap failed (log: $log)" >&2
  exit 1
fi
rm -f "$log"
echo "debian13-check: root made in $((SECONDS - start)) s"

git clone --quiet "$PWD" "$root/root/quenmire"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The root's own mounts in a namespace of their own, gone when it ends.
unshare --mount --propagation private bash -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/quenmire && ./scripts/test.sh"
' debian13-check "$root"
echo "debian13-check: the test command passed on Debian 13 ($((SECONDS - start)) s in all)"
