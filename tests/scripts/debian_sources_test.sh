#!/usr/bin/env bash
# The set-up's reading of the release and of the machine's own mirror entry
# (scripts/debian-sources.sh), on apt configurations written here: deb822
# and one-line entries, options, comments, disabled and source-only ones.
set -euo pipefail
. "$(dirname "$0")/../../scripts/debian-sources.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAILED $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

# deb822: a disabled stanza and a source-only one before the real entry.
mkdir -p "$dir/a/sources.list.d"
cat >"$dir/a/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm

Types: deb
# a comment inside the stanza
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
SOURCES
expect "deb822 entry" "http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg" \
  "$(debian_mirror bookworm "$dir/a")"
expect "deb822 suite listed second" "http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg" \
  "$(debian_mirror bookworm-updates "$dir/a")"
expect "deb822 without a key path" "http://security.example/debian-security" \
  "$(debian_mirror bookworm-security "$dir/a")"
expect "no entry for the suite" "" "$(debian_mirror trixie "$dir/a")"

# One-line entries, with options in either bracket form, after a comment.
mkdir -p "$dir/b/sources.list.d"
cat >"$dir/b/sources.list" <<'LIST'
# deb http://commented.example/debian trixie main
deb-src http://sources-only.example/debian trixie main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://one.example/debian trixie main
deb [ arch=amd64 ] http://two.example/debian trixie-updates main
LIST
echo "deb http://three.example/debian bookworm main contrib" >"$dir/b/sources.list.d/extra.list"
expect "one-line entry with options" "http://one.example/debian /usr/share/keyrings/k.gpg" \
  "$(debian_mirror trixie "$dir/b")"
expect "one-line entry, spaced options" "http://two.example/debian" "$(debian_mirror trixie-updates "$dir/b")"
expect "one-line entry in sources.list.d" "http://three.example/debian" "$(debian_mirror bookworm "$dir/b")"

# The deb822 files come first.
cp -r "$dir/a/sources.list.d/debian.sources" "$dir/b/sources.list.d/"
expect "deb822 before one-line" "http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg" \
  "$(debian_mirror bookworm "$dir/b")"

printf 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nID=debian\nVERSION_ID="13"\nVERSION_CODENAME=trixie\n' >"$dir/debian"
printf 'PRETTY_NAME="Ubuntu 24.04 LTS"\nID=ubuntu\nVERSION_CODENAME=noble\n' >"$dir/ubuntu"
expect "Debian release" "trixie" "$(debian_codename "$dir/debian")"
expect "not Debian" "" "$(debian_codename "$dir/ubuntu")"
expect "no os-release" "" "$(debian_codename "$dir/missing")"
expect "system name" "Ubuntu 24.04 LTS" "$(system_name "$dir/ubuntu")"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "debian-sources: all cases passed"
