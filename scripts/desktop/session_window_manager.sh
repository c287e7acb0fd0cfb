# Sourced by scripts/desktop-session: openbox on the X server (--wm).

start_window_manager() {
  openbox --sm-disable </dev/null >"$session/logs/openbox.log" 2>&1 &
  started $!
  wait_for "openbox" "$!" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
  export VELMORA_WINDOW_MANAGER=openbox
  log "openbox running"
}
