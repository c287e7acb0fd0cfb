#pragma once

#include <optional>
#include <string>

// Captures the sound of the music source that `source` chooses (as the
// "musicSource" setting does, following an automatic choice as it moves)
// and prints the "audio" packet as one JSON line every half second, for
// `seconds` or until SIGINT, SIGTERM or SIGHUP. Returns the exit status.
int runLive(std::optional<double> seconds, const std::string& source);
