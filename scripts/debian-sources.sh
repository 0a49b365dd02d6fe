# The machine's Debian release and package mirror, read from its own files.
# Sourced by setup.sh and debian13-check.sh; defines functions only.

# The release's code name ("bookworm", "trixie", ...) from os-release, or
# nothing when the system is not Debian.
debian_codename() {
  local file=${1:-/etc/os-release}
  [ -r "$file" ] || return 0
  (
    # shellcheck disable=SC1090
    . "$file"
    if [ "${ID:-}" = debian ]; then echo "${VERSION_CODENAME:-}"; fi
  )
}

# "NAME VERSION" of the system, for messages.
system_name() {
  local file=${1:-/etc/os-release}
  [ -r "$file" ] || { echo "an unknown system"; return 0; }
  (
    # shellcheck disable=SC1090
    . "$file"
    echo "${PRETTY_NAME:-${NAME:-unknown} ${VERSION_ID:-}}"
  )
}

# A deb822 file's first enabled stanza of type deb that lists SUITE:
# "URI" or "URI KEYRING" (its Signed-By path; a key written into the
# stanza itself is left out).
deb822_entry() {
  awk -v suite="$1" '
    function reset() { uri = ""; signed = ""; deb = 0; listed = 0; enabled = 1 }
    function stanza_end() { if (deb && listed && enabled && uri != "") { print (signed == "" ? uri : uri " " signed); found = 1; exit } reset() }
    BEGIN { reset() }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { stanza_end(); next }
    tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) listed = 1 }
    tolower($1) == "signed-by:" { signed = $2 }
    tolower($1) == "enabled:" { enabled = tolower($2) != "no" }
    END { if (!found) stanza_end() }' "$2"
}

# A one-line file's first "deb [options] URI SUITE ..." line for SUITE, in
# the same form.
one_line_entry() {
  awk -v suite="$1" '
    $1 != "deb" { next }
    {
      signed = ""; i = 2
      if ($2 ~ /^\[/) {
        for (; i <= NF; i++) {
          option = $i; gsub(/[][]/, "", option)
          if (option ~ /^signed-by=/) signed = substr(option, 11)
          if ($i ~ /\]$/) { i++; break }
        }
      }
      if ($(i + 1) == suite) { print (signed == "" ? $i : $i " " signed); exit }
    }' "$2"
}

# The mirror of the machine's entry for SUITE, from the deb822 files
# (sources.list.d/*.sources) and then the one-line ones (sources.list,
# sources.list.d/*.list) under APT_DIR (default /etc/apt): "URI" or
# "URI KEYRING". Nothing when no entry lists the suite.
debian_mirror() {
  local suite=$1 dir=${2:-/etc/apt} file entry
  for file in "$dir"/sources.list.d/*.sources "$dir"/sources.list "$dir"/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    case "$file" in
      *.sources) entry=$(deb822_entry "$suite" "$file") ;;
      *) entry=$(one_line_entry "$suite" "$file") ;;
    esac
    if [ -n "$entry" ]; then
      echo "$entry"
      return 0
    fi
  done
}
