# Sourced by scripts/desktop-session: the session's processes, the groups it
# starts and stops, the waits for a service to be ready, and the cleanup on
# every way out.

log() { ((verbose)) && echo "scripts/desktop-session: $*" >&2; return 0; }
fail() { echo "scripts/desktop-session: $*" >&2; exit 3; }

groups=()       # process-group leaders, in start order
command_pid=""
watchdog_pid=""
cleaned=0

cleanup() {
  ((cleaned)) && return
  cleaned=1
  set +m  # no job notices for what we stop here
  local i pid
  [ -n "$command_pid" ] && kill -TERM -- "-$command_pid" 2>/dev/null
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${groups[i]}" 2>/dev/null
  done
  # Give everything up to two seconds to go, then force it.
  for _ in $(seq 20); do
    local alive=0
    for pid in "${groups[@]}" $command_pid; do
      kill -0 -- "-$pid" 2>/dev/null && alive=1
    done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${groups[@]}" $command_pid; do
    kill -KILL -- "-$pid" 2>/dev/null
  done
  [ -n "$watchdog_pid" ] && kill -KILL "$watchdog_pid" 2>/dev/null
  if ((keep)); then
    echo "scripts/desktop-session: kept $session" >&2
  else
    rm -rf "$session"
  fi
}
# Ctrl-C reaches only this script (the command runs in a process group of
# its own): pass it on and let the command end the way it ends on its own,
# with its own status; only one that will not stop is stopped by force.
interrupted() {
  local pid="$command_pid" status=130 _
  if [ -n "$pid" ] && kill -INT -- "-$pid" 2>/dev/null; then
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      command_pid=""
    fi
  fi
  cleanup
  exit "$status"
}

# Waits until a command succeeds, polling every 50 ms, for at most $timeout s.
wait_for() {
  local what="$1" pid="$2"
  shift 2
  local deadline=$((SECONDS + timeout))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      fail "$what exited while starting (see $session/logs)"
    fi
    ((SECONDS >= deadline)) && fail "$what not ready within ${timeout}s (see $session/logs)"
    sleep 0.05
  done
}
file_has_line() { [ -s "$1" ] && grep -q . "$1"; }

# If this script is killed outright, its traps never run: a watchdog takes over.
start_watchdog() {
  (
    set +m
    trap '' INT TERM HUP
    parent=$$
    while kill -0 "$parent" 2>/dev/null; do sleep 1; done
    for leader in $(cat "$session/.groups" 2>/dev/null); do kill -KILL -- "-$leader" 2>/dev/null; done
    sleep 0.5  # let the killed go before their folders do
    ((keep)) || rm -rf "$session"
  ) </dev/null >/dev/null 2>&1 &
  watchdog_pid=$!
  disown "$watchdog_pid"
}

started() {
  groups+=("$1")
  echo "$1" >>"$session/.groups"
  # Our own cleanup reports what matters; the shell's job notices would only be noise.
  disown "$1"
}
