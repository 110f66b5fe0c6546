# Shared by the benchmarks (sourced): sandbox, free ports, starting, logging into and stopping the panel.

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${VANTOREL_BIN:-$REPO/build/vantorel}

# The benchmarks run inside the sandbox (private mounts, loopback-only network), so that nothing
# started here is reachable from or left behind on the machine: re-run the calling script there.
[[ -n ${VT_SANDBOX-} ]] || exec "$REPO/tests/sandbox/run" "$(readlink -f "$0")" "$@"

# Scratch folder and the processes to stop on exit, whatever happened.
WORK=$(mktemp -d /tmp/vt-bench.XXXXXX)
chmod 0755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

listening() { (: >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 100); do
    listening "$p" || { echo "$p"; return; }
  done
  die "no free port"
}

# Waits until PORT accepts connections; fails if PID exits first or after 20 s.
wait_listen() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    listening "$port" && return 0
    sleep 0.1
  done
  return 1
}

# Starts the panel with -otp in its own working folder and waits until it listens.
# Sets PANEL_PID, PANEL_URL and PANEL_OUT (its standard output and error).
start_panel() {
  local port dir=$WORK/panel
  port=$(free_port)
  mkdir -p "$dir"
  # PANEL_CONFIG, when set, is the whole config.json.
  local config=${PANEL_CONFIG-}
  [[ -n $config ]] || config=$(printf '{"run_as_user": "%s"}' "${VT_USER:-vtadmin}")
  printf '%s\n' "$config" >"$dir/config.json"
  PANEL_OUT=$WORK/panel.out
  (cd "$dir" && exec env -u SUDO_USER "$BIN" -otp -port "$port") >"$PANEL_OUT" 2>&1 &
  PANEL_PID=$!
  PIDS+=("$PANEL_PID")
  PANEL_URL=http://127.0.0.1:$port
  wait_listen "$port" "$PANEL_PID" || die "the panel did not start:
$(cat "$PANEL_OUT")"
}

# Logs in with the one-time password from the banner; the session cookie goes to $WORK/cookies.
login() {
  local otp user
  otp=$(sed -n 's/.*One-Time Password: \x1b\[1;32m\([0-9a-f]*\)\x1b\[0m.*/\1/p' "$PANEL_OUT")
  user=$(sed -n "s/^(Use this OTP with username '\(.*\)' to login)\$/\1/p" "$PANEL_OUT")
  [[ -n $otp && -n $user ]] || die "no one-time password in the banner:
$(cat "$PANEL_OUT")"
  curl -fsS -o /dev/null -c "$WORK/cookies" -H 'Content-Type: application/json' \
    -d "{\"username\": \"$user\", \"password\": \"$otp\"}" "$PANEL_URL/api/login" ||
    die "login as $user with the one-time password failed"
}
