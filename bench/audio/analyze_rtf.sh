# Real-time factor of `velmora-analyze --last` on a 10-minute 48 kHz stereo
# file: seconds of audio analysed per second of wall-clock time.
# Sourced by `bench/run audio.analyze`, which sets $analyzer.
tool="$analyzer"
if [[ ! -x "$tool" ]]; then
    echo "audio.analyze: no velmora-analyze at $tool (build it, or name the build with --build)" >&2
    exit 2
fi
seconds=600
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
file="$folder/ten-minutes.wav"
# Pink noise under a slow tremolo, so that the spectrum and the levels move.
sox -q -n -r 48000 -c 2 -b 16 "$file" synth "$seconds" pinknoise tremolo 0.5 60

start="$(date +%s.%N)"
"$tool" --last "$file" >"$folder/last.json"
end="$(date +%s.%N)"

frames="$(sed -E 's/.*"frames":([0-9]+).*/\1/' "$folder/last.json")"
awk -v s="$start" -v e="$end" -v audio="$seconds" -v frames="$frames" 'BEGIN {
    wall = e - s
    printf "velmora-analyze --last: %d frames (%.0f s of 48 kHz stereo) in %.3f s wall clock\n", frames, audio, wall
    printf "real-time factor: %.0f\n", audio / wall
}'
