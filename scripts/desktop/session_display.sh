# Sourced by scripts/desktop-session: the X server of a session without a
# compositor, and the check that an X server answers.

# -displayfd picks a free display and reports it once it accepts clients.
start_xvfb() {
  local depth="${screen#*x*x}"
  [ "$depth" = "$screen" ] && depth=24
  Xvfb -displayfd 3 -screen 0 "${screen_width}x${screen_height}x$depth" -nolisten tcp -noreset +extension Composite \
    3>"$session/display" </dev/null >"$session/logs/xvfb.log" 2>&1 &
  started $!
  wait_for "Xvfb" "$!" file_has_line "$session/display"
  export DISPLAY=":$(head -n1 "$session/display")"
  log "Xvfb on $DISPLAY"
}

x_answers() { xdpyinfo >/dev/null 2>&1; }
