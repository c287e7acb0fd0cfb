/* A pointer from outside every application, for the tests on wlroots
 * compositors (sway): it moves and clicks through the compositor's own input
 * path, the way a mouse does, so the application under test cannot tell it
 * from a user's.
 *
 *   velmora-wayland-pointer WIDTH HEIGHT STEP...
 *
 * WIDTH x HEIGHT is the extent of the output layout that absolute positions
 * are given in (top-left origin). Each STEP is one of
 *   move X Y     put the pointer at (X, Y)
 *   press        press the left button
 *   release      release the left button
 *   wait MS      let the clients handle what they have been sent
 *   hold         keep the pointer plugged in until the compositor goes
 *                (a session's mouse: while one is there, the seat keeps its
 *                pointer, and clients do not lose theirs whenever a
 *                short-lived pointer of another call comes and goes)
 * Exits 0 once the compositor has taken every step, 1 when it cannot be
 * reached or offers no virtual pointers, 2 on a wrong command line (checked
 * whole before anything is sent, so a wrong step never leaves a half-taken
 * gesture, a button held, behind). --help and --version answer as every
 * Velmora tool does; this one is never installed, so its version is always
 * a build tree's.
 *
 * The wlr virtual-pointer interfaces are declared here, from their published
 * description, because no Debian package ships that protocol's files. Only
 * the requests this tool sends are given names; the rest keep their place in
 * the tables so the opcodes stay right.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <wayland-client.h>

enum { kButtonLeft = 0x110 /* BTN_LEFT of linux/input-event-codes.h */ };

enum {
    kPointerMotion = 0,
    kPointerMotionAbsolute = 1,
    kPointerButton = 2,
    kPointerFrame = 4,
    kPointerDestroy = 8,
};
enum { kManagerCreatePointer = 0, kManagerDestroy = 1 };

static const struct wl_interface virtual_pointer_interface;

static const struct wl_interface* no_types[] = {NULL, NULL, NULL, NULL, NULL};
static const struct wl_interface* create_types[] = {&wl_seat_interface, &virtual_pointer_interface};

static const struct wl_message pointer_requests[] = {
    {"motion", "uff", no_types},
    {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},
    {"axis", "uuf", no_types},
    {"frame", "", no_types},
    {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types},
    {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
static const struct wl_interface virtual_pointer_interface = {
    "zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, NULL,
};

static const struct wl_message manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", no_types},
};
static const struct wl_interface manager_interface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, NULL,
};

static struct wl_proxy* manager;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, manager_interface.name) == 0 && !manager) {
        manager = wl_registry_bind(registry, name, &manager_interface, 1);
    }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int whole(const char* text, long* value) {
    char* end = NULL;
    *value = strtol(text, &end, 10);
    return end != text && *end == '\0';
}

static const char* const kProgram = "velmora-wayland-pointer";

static int usage_error(const char* message, const char* argument) {
    fprintf(stderr, "%s: %s%s\nTry '%s --help' for more information.\n", kProgram, message, argument, kProgram);
    return 2;
}

/* How many arguments the step at argv[i] takes, itself included; 0 for a
 * wrong step. */
static int step_length(int argc, char** argv, int i) {
    long x = 0, y = 0, ms = 0;
    if (strcmp(argv[i], "move") == 0)
        return i + 2 < argc && whole(argv[i + 1], &x) && whole(argv[i + 2], &y) ? 3 : 0;
    if (strcmp(argv[i], "wait") == 0) return i + 1 < argc && whole(argv[i + 1], &ms) && ms >= 0 ? 2 : 0;
    if (strcmp(argv[i], "press") == 0 || strcmp(argv[i], "release") == 0 || strcmp(argv[i], "hold") == 0) return 1;
    return 0;
}

int main(int argc, char** argv) {
    long width = 0, height = 0;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s WIDTH HEIGHT [move X Y | press | release | wait MS | hold]...\n"
               "Moves and clicks a virtual pointer of the running wlroots compositor\n"
               "(WAYLAND_DISPLAY), positions given in the WIDTH x HEIGHT output layout.\n"
               "\n"
               "  -h, --help     show this help\n"
               "      --version  print the version and exit\n",
               kProgram);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s development\n", kProgram);
        return 0;
    }
    if (argc < 3) return usage_error("needs WIDTH and HEIGHT", "");
    if (!whole(argv[1], &width) || width <= 0) return usage_error("WIDTH is not a positive number: ", argv[1]);
    if (!whole(argv[2], &height) || height <= 0) return usage_error("HEIGHT is not a positive number: ", argv[2]);
    for (int i = 3; i < argc;) {
        const int length = step_length(argc, argv, i);
        if (!length) return usage_error("cannot take the step ", argv[i]);
        i += length;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "velmora-wayland-pointer: no Wayland compositor (WAYLAND_DISPLAY)\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager) {
        fprintf(stderr, "velmora-wayland-pointer: the compositor offers no %s\n", manager_interface.name);
        wl_display_disconnect(display);
        return 1;
    }
    struct wl_proxy* pointer = wl_proxy_marshal_constructor(manager, kManagerCreatePointer,
                                                            &virtual_pointer_interface, NULL, NULL);
    int status = 0;
    for (int i = 3; i < argc && status == 0; ++i) {
        long x = 0, y = 0, ms = 0;
        if (strcmp(argv[i], "move") == 0 && i + 2 < argc && whole(argv[i + 1], &x) && whole(argv[i + 2], &y)) {
            if (x < 0) x = 0;
            if (y < 0) y = 0;
            if (x > width - 1) x = width - 1;
            if (y > height - 1) y = height - 1;
            wl_proxy_marshal(pointer, kPointerMotionAbsolute, now_ms(), (uint32_t)x, (uint32_t)y, (uint32_t)width,
                             (uint32_t)height);
            wl_proxy_marshal(pointer, kPointerFrame);
            i += 2;
        } else if (strcmp(argv[i], "press") == 0 || strcmp(argv[i], "release") == 0) {
            wl_proxy_marshal(pointer, kPointerButton, now_ms(), (uint32_t)kButtonLeft,
                             (uint32_t)(argv[i][0] == 'p' ? 1 : 0));
            wl_proxy_marshal(pointer, kPointerFrame);
        } else if (strcmp(argv[i], "hold") == 0) {
            while (wl_display_dispatch(display) >= 0) {
            }
            break;
        } else if (strcmp(argv[i], "wait") == 0 && i + 1 < argc && whole(argv[i + 1], &ms) && ms >= 0) {
            pause_ms(ms);
            i += 1;
            continue;
        }
        if (wl_display_roundtrip(display) < 0) {
            fprintf(stderr, "velmora-wayland-pointer: the compositor went away\n");
            status = 1;
        }
    }
    wl_proxy_marshal(pointer, kPointerDestroy);
    wl_proxy_destroy(pointer);
    wl_proxy_marshal(manager, kManagerDestroy);
    wl_proxy_destroy(manager);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return status;
}
