# Sourced by scripts/desktop-session: the stand-in Music, its desktop entry
# whenever its executable is known and the stand-in itself with --music.

install_stand_in_entry() {
  export VELMORA_MUSIC_BIN="$music_bin"
  # Desktop entries are looked up by name in XDG_DATA_HOME first, so launching
  # "com.apple.Music" by its entry starts the stand-in.
  cat >"$XDG_DATA_HOME/applications/com.apple.Music.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Music
Comment=Stand-in music player for Velmora's development and tests
Exec="$music_bin" %F
Icon=multimedia-audio-player
Terminal=false
Categories=AudioVideo;Audio;Player;
StartupWMClass=com.apple.Music
EOF
}

start_stand_in() {
  # shellcheck disable=SC2086 # the arguments are meant to be split
  "$music_bin" $music_args </dev/null >"$session/logs/music.log" 2>&1 &
  started $!
  export VELMORA_MUSIC_PID=$!
  wait_for "the stand-in Music" "$VELMORA_MUSIC_PID" \
    "$here/desktop/wait-atspi-app" --timeout 1 --pid "$VELMORA_MUSIC_PID" com.apple.Music
  log "stand-in Music running (pid $VELMORA_MUSIC_PID)"
}
