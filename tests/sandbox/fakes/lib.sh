# Shared by the sandbox's fake programs (sourced; installed beside the fixtures
# in /usr/local/share/vt-fakes).

FAKE_SHARE=${FAKE_SHARE:-/usr/local/share/vt-fakes}
FAKE_FIXTURES=$FAKE_SHARE/fixtures
FAKE_STATE=${VT_FAKE_STATE:-/run/vt-fakes}
FAKE_LOG=${VT_FAKE_LOG:-/run/vt-fakes.log}

# One line per call: the program's name and its arguments, each quoted as a
# shell word where it needs it ("apt install -y curl", "systemctl start nginx").
# A fake that runs another one for its own work sets VT_FAKE_NOLOG for it.
fake_log() {
  [[ -n ${VT_FAKE_NOLOG-} ]] && return 0
  local line=$1 a
  shift
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=+@%,-]+$ ]]; then line+=" $a"; else line+=" $(printf '%q' "$a")"; fi
  done
  printf '%s\n' "$line" >>"$FAKE_LOG" 2>/dev/null || true
}

# Runs the rest of the command line under an exclusive lock on NAME, so that
# concurrent calls change the state one after the other.
with_lock() {
  local name=$1
  shift
  mkdir -p "$FAKE_STATE"
  (
    flock 9
    "$@"
  ) 9>>"$FAKE_STATE/$name.lock"
}

# Writes standard input to FILE through a temporary file renamed into place,
# so that a reader never sees half a state.
write_state() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$1"
}

utf8_locale() {
  local l=${LC_ALL:-${LC_CTYPE:-${LANG-}}}
  [[ ${l,,} == *utf-8* || ${l,,} == *utf8* ]]
}

is_root() { [[ $EUID -eq 0 ]]; }
