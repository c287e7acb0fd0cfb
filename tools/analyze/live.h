#pragma once

#include <optional>

// Captures Music's audio and prints the "audio" packet as one JSON line every
// half second, for `seconds` or until SIGINT, SIGTERM or SIGHUP. Returns the
// exit status.
int runLive(std::optional<double> seconds);
