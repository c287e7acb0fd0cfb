/*
 * Wires the GLib main thread, the system clock and thread-backed serial queues into one runtime.
 */
#include "Velmora/platform/linux/runtime/glib_runtime.h"

#include "Velmora/platform/thread_serial_queue.h"

namespace velmora::platform {

LinuxRuntime::LinuxRuntime(GMainContext* context) : mainThread_(context) {}

Clock& LinuxRuntime::clock() {
    return systemClock();
}

// Each call makes a separate queue, even for an equal label.
std::shared_ptr<SerialQueue> LinuxRuntime::makeQueue(std::string label, QualityOfService qos) {
    return std::make_shared<ThreadSerialQueue>(std::move(label), qos);
}

}  // namespace velmora::platform
