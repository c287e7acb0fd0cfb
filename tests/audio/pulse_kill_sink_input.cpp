// pulse_kill_sink_input INDEX: asks the sound server to end one sink input,
// as a mixer does (pactl has no such command). Exit status 0 when it did.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The state that main and both callbacks share through the userdata pointer. The status starts at
// 1, so a run that ends without a successful kill, such as a refused connection, reports failure.
struct Run {
    pa_mainloop* loop = nullptr;
    std::uint32_t index = 0;
    int status = 1;
};

void killed(pa_context* context, int success, void* data) {
    auto* run = static_cast<Run*>(data);
    if (!success) std::fprintf(stderr, "pulse_kill_sink_input: %s\n", pa_strerror(pa_context_errno(context)));
    run->status = success ? 0 : 1;
    pa_mainloop_quit(run->loop, 0);
}

void state(pa_context* context, void* data) {
    auto* run = static_cast<Run*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Dropping the operation reference does not cancel the request; killed still runs when
            // the server replies.
            pa_operation_unref(pa_context_kill_sink_input(context, run->index, &killed, run));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            std::fprintf(stderr, "pulse_kill_sink_input: %s\n", pa_strerror(pa_context_errno(context)));
            pa_mainloop_quit(run->loop, 0);
            break;
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pulse_kill_sink_input INDEX\n");
        return 2;
    }
    Run run;
    run.index = static_cast<std::uint32_t>(std::stoul(argv[1]));
    run.loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(run.loop), "pulse_kill_sink_input");
    pa_context_set_state_callback(context, &state, &run);
    // The loop runs only once a connection attempt is under way, since nothing but the callbacks
    // ends it. The flag keeps the library from starting a server of its own.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
        pa_mainloop_run(run.loop, nullptr);
    // Disconnecting moves the context to its terminated state, which would call state again and
    // print an error after a successful kill.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(run.loop);
    return run.status;
}
