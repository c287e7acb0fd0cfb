# Sourced by scripts/desktop-session: the session bus.

# Only the accessibility bus and dconf can be started on demand:
# the desktop portals that GTK would otherwise wake mount a FUSE file system
# in XDG_RUNTIME_DIR and route file dialogs elsewhere, which a test never wants.
start_bus() {
  mkdir -p "$session/dbus/services"
  for service in org.a11y.Bus ca.desrt.dconf; do
    for dir in ${XDG_DATA_DIRS//:/ }; do
      if [ -f "$dir/dbus-1/services/$service.service" ]; then
        ln -sf "$dir/dbus-1/services/$service.service" "$session/dbus/services/"
        break
      fi
    done
  done
  cat >"$session/dbus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$session/dbus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$session/dbus/session.conf" --nofork --nopidfile \
    --print-address=3 3>"$session/bus-address" \
    </dev/null >"$session/logs/dbus.log" 2>&1 &
  started $!
  wait_for "dbus-daemon" "$!" file_has_line "$session/bus-address"
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$session/bus-address")"
  export DBUS_SESSION_BUS_ADDRESS
  log "session bus $DBUS_SESSION_BUS_ADDRESS"
}
