# Sourced by scripts/desktop-session: a headless Wayland compositor with
# XWayland in place of Xvfb (--compositor mutter|sway).

# mutter runs on the session bus, which its remote-desktop input (the tests'
# pointer and keys) is reached through. It starts XWayland when the first X
# client connects, and says in its log which display that is.
start_mutter() {
  local runtime="$XDG_RUNTIME_DIR" log_file="$session/logs/mutter.log"
  mutter --headless --wayland --virtual-monitor "${screen_width}x${screen_height}" \
    --wayland-display velmora-wayland </dev/null >"$log_file" 2>&1 &
  started $!
  local pid=$!
  wait_for "mutter" "$pid" test -S "$runtime/velmora-wayland"
  wait_for "mutter" "$pid" gdbus call --session --dest org.gnome.Mutter.DisplayConfig \
    --object-path /org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.GetCurrentState
  wait_for "mutter's XWayland display" "$pid" grep -q "Using public X11 display" "$log_file"
  export WAYLAND_DISPLAY="$runtime/velmora-wayland"
  DISPLAY="$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$log_file" | head -n1)"
  export DISPLAY
  local auth
  auth="$(find "$runtime" -maxdepth 1 -name '.mutter-Xwaylandauth.*' | head -n1)"
  [ -n "$auth" ] && export XAUTHORITY="$auth"
  # Waking XWayland now keeps its start out of the first X client's time.
  wait_for "mutter's XWayland" "$pid" x_answers
  export XDG_CURRENT_DESKTOP=GNOME
  # Its pointer and keyboard, for the same reason as sway's below.
  /usr/bin/python3 "$here/desktop/compositor.py" hold </dev/null >"$session/logs/input_devices.log" 2>&1 &
  started $!
  log "mutter on $WAYLAND_DISPLAY, XWayland on $DISPLAY"
}

# sway will not run as root. A root session runs it as a system user of its
# own, in a folder of that user's; root clients reach its sockets anyway, and
# XWayland is told to let them in.
sway_user=velmora-session
start_sway() {
  local folder="$session/compositor" as_user=()
  mkdir -p "$folder"
  if [ "$(id -u)" -eq 0 ]; then
    if ! id -u "$sway_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$sway_user" ||
        fail "cannot create the user $sway_user for sway"
    fi
    # The user must pass through the session folder to its own, and no further.
    chmod 0711 "$session"
    chmod 0700 "$session"/{home,config,data,cache,logs,dbus}
    chown "$sway_user:" "$folder"
    as_user=(runuser -u "$sway_user" --)
  fi
  chmod 0700 "$folder"
  cat >"$session/sway.conf" <<EOF
output * resolution ${screen_width}x${screen_height} position 0 0
xwayland enable
# Windows tile the whole output, edge to edge, so a window's coordinates are
# the layout's; focus moves on clicks only, so a test's pointer motion alone
# takes it from no one.
default_border none
default_floating_border none
gaps inner 0
gaps outer 0
focus_follows_mouse no
exec sh -c 'xhost +si:localuser:root >/dev/null 2>&1; echo "\$DISPLAY" >"$folder/display.new" && mv "$folder/display.new" "$folder/display"'
EOF
  chmod 0644 "$session/sway.conf"
  "${as_user[@]}" env -i PATH="$PATH" HOME="$folder" XDG_RUNTIME_DIR="$folder" \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$session/sway.conf" </dev/null >"$session/logs/sway.log" 2>&1 &
  started $!
  local pid=$!
  sway_ready() {
    local socket
    socket="$(find "$folder" -maxdepth 1 -type s -name 'sway-ipc.*.sock' | head -n1)"
    [ -n "$socket" ] && SWAYSOCK="$socket" swaymsg -t get_version >/dev/null 2>&1 && echo "$socket" >"$folder/.ipc"
  }
  wait_for "sway" "$pid" sway_ready
  export SWAYSOCK
  SWAYSOCK="$(cat "$folder/.ipc")"
  wait_for "sway" "$pid" sh -c "find '$folder' -maxdepth 1 -type s -name 'wayland-*' | grep -q ."
  WAYLAND_DISPLAY="$(find "$folder" -maxdepth 1 -type s -name 'wayland-*' | sort | head -n1)"
  export WAYLAND_DISPLAY
  wait_for "sway's XWayland display" "$pid" file_has_line "$folder/display"
  DISPLAY="$(head -n1 "$folder/display")"
  export DISPLAY
  wait_for "sway's XWayland" "$pid" x_answers
  export XDG_CURRENT_DESKTOP=sway
  # The session's mouse and keyboard, plugged in for good: a seat gains a
  # device only with the first short-lived one a test makes, and a client,
  # asking for it only then, misses that device's first events.
  if [ -n "$pointer_bin" ]; then
    "$pointer_bin" "$screen_width" "$screen_height" hold </dev/null >"$session/logs/pointer.log" 2>&1 &
    started $!
  fi
  if command -v wtype >/dev/null; then
    wtype -s 2000000000 </dev/null >"$session/logs/keyboard.log" 2>&1 &
    started $!
  fi
  log "sway on $WAYLAND_DISPLAY, XWayland on $DISPLAY"
}
