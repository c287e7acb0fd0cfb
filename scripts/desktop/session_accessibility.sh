# Sourced by scripts/desktop-session: assistive technologies switched on for
# the session.

# The bus launcher starts on the first call (D-Bus activation); setting
# org.a11y.Status.IsEnabled makes it launch the accessibility bus and tells
# every toolkit and client that assistive technologies are in use.
a11y_enable() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>'
}
a11y_enabled() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled | grep -q true &&
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
      --method org.a11y.Bus.GetAddress | grep -q unix
}

start_accessibility() {
  wait_for "accessibility bus" "" a11y_enable
  wait_for "accessibility bus" "" a11y_enabled
  log "accessibility enabled"
}
