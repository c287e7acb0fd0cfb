# Sourced by scripts/desktop-session: the environment every process of the
# session sees: its own HOME and XDG folders, no trace of the caller's desktop.

# Every sanitized process of a test starts from here or from CTest; both give
# it the same suppressions (a process that is not sanitized ignores them).
add_suppressions() {
  local variable="$1" file="$root/tests/sanitizers/$2"
  case " ${!variable:-} " in
    *" suppressions="*) ;;
    *) export "$variable=suppressions=$file${!variable:+ ${!variable}}" ;;
  esac
}

enter_session_environment() {
  export HOME="$session/home"
  export XDG_RUNTIME_DIR="$session/runtime"
  export XDG_CONFIG_HOME="$session/config"
  export XDG_DATA_HOME="$session/data"
  export XDG_CACHE_HOME="$session/cache"
  export XDG_DATA_DIRS="${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  export XDG_CONFIG_DIRS="${XDG_CONFIG_DIRS:-/etc/xdg}"
  export VELMORA_SESSION_DIR="$session"
  export PYTHONPATH="$here/desktop${PYTHONPATH:+:$PYTHONPATH}"
  add_suppressions TSAN_OPTIONS tsan.supp
  add_suppressions LSAN_OPTIONS lsan.supp
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_SINK NO_AT_BRIDGE
  unset SESSION_MANAGER XDG_SESSION_TYPE XDG_CURRENT_DESKTOP GTK_MODULES XAUTHORITY SWAYSOCK I3SOCK
  unset GDK_BACKEND VELMORA_COMPOSITOR VELMORA_WAYLAND_POINTER
  # On Xvfb, GTK on X11 only, with the accessibility bridge it links in; a
  # compositor session leaves the choice to GTK, as a real one does.
  [ -z "$compositor" ] && export GDK_BACKEND=x11
  # Clients must never start a sound server of their own behind our back.
  mkdir -p "$XDG_CONFIG_HOME/pulse"
  echo "autospawn = no" >"$XDG_CONFIG_HOME/pulse/client.conf"
}
