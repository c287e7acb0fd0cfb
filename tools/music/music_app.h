// The stand-in Music's window: a menu bar with a "Controls" menu, an upper
// band with the transport buttons, the artwork thumbnail and the track display
// ("LCD section"), and the track list below it.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_output.h"
#include "library.h"
#include "transport.h"

namespace velmora::standin {

struct Options {
    bool playing = false;
    int track = 1;  // 1-based
    double position = 0;
    bool audio = true;
    bool inertCommands = false;
    bool playDisabled = false;
    bool previousItem = true;
    std::string controlsTitle = "Controls";
    bool minimized = false;
    bool secondWindow = false;
};

class MusicApp {
public:
    MusicApp(GtkApplication* application, Options options, std::vector<Track> library);
    ~MusicApp();
    MusicApp(const MusicApp&) = delete;
    MusicApp& operator=(const MusicApp&) = delete;

    // Builds the window on the first call, presents it on every later one.
    void activate();

private:
    enum class Command { PlayPause, Stop, Next, Previous, Seek, Select };

    GtkWidget* buildMenuBar(GtkAccelGroup* accel);
    GtkWidget* buildBand();
    GtkWidget* buildTrackList();
    void showMiniPlayer();
    void openFiles();
    void copyTrack();
    void addTrack(Track track);

    // Every playback command goes through here, so that the inert switch
    // applies to menu, buttons, list and slider alike.
    void command(Command which, double argument = 0);
    bool tick();
    void syncAudio();
    void refresh();
    void refreshTime();
    void render(float* out, std::size_t frames);
    const Track* current() const;

    GtkApplication* application_;
    Options options_;
    std::vector<Track> library_;
    Transport transport_;
    std::unique_ptr<AudioOutput> audio_;
    double volume_ = 1.0;

    // What the audio output is rendering, which lags the transport by the buffer.
    std::size_t audioTrack_ = 0;
    std::int64_t audioFrame_ = 0;
    std::uint64_t audioGeneration_ = ~0ull;
    bool audioPlaying_ = false;

    GtkWidget* window_ = nullptr;
    GtkWidget* miniWindow_ = nullptr;
    GtkWidget* playItem_ = nullptr;
    GtkWidget* stopItem_ = nullptr;
    GtkWidget* nextItem_ = nullptr;
    GtkWidget* previousItem_ = nullptr;
    GtkWidget* playButton_ = nullptr;
    GtkWidget* playIcon_ = nullptr;
    GtkWidget* nextButton_ = nullptr;
    GtkWidget* previousButton_ = nullptr;
    GtkWidget* artwork_ = nullptr;
    GtkWidget* titleLabel_ = nullptr;
    GtkWidget* subtitleLabel_ = nullptr;
    GtkWidget* elapsedLabel_ = nullptr;
    GtkWidget* remainingLabel_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* volumeScale_ = nullptr;
    GtkWidget* listScroller_ = nullptr;
    GtkWidget* trackView_ = nullptr;
    GtkListStore* trackStore_ = nullptr;
    GtkWidget* miniTitle_ = nullptr;
    GtkWidget* miniPlayButton_ = nullptr;
    guint timer_ = 0;
    std::string shownTime_;
};

}  // namespace velmora::standin
