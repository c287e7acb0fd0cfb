# Sourced by scripts/desktop-session: the sound server, whose default sink is
# the null sink "velmora_test" (unless --no-pulse).

start_sound() {
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n --realtime=no --high-priority=no \
    --disallow-exit=no --use-pid-file=no \
    --load="module-null-sink sink_name=velmora_test rate=48000 norewinds=1" \
    --load="module-native-protocol-unix" \
    </dev/null >"$session/logs/pulseaudio.log" 2>&1 &
  started $!
  wait_for "pulseaudio" "$!" pactl info
  pactl set-default-sink velmora_test || fail "cannot select the sink velmora_test"
  export VELMORA_TEST_SINK=velmora_test
  log "pulseaudio at $PULSE_SERVER, default sink velmora_test"
}
