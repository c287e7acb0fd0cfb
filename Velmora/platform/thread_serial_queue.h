#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/executor.h"

namespace velmora::platform {

// A serial queue on its own worker thread, named after the label (the kernel
// keeps the first 15 characters). Immediate and delayed work share one order:
// by due time, then by submission, so a delayed item that fell due while the
// worker was busy still runs before work submitted after its due time.
//
// Destruction runs every item that is due at that moment, drops delayed items
// that are not, and joins the worker. When the last owner lets go of the queue
// from inside one of its own items, the worker finishes on its own instead.
class ThreadSerialQueue final : public SerialQueue {
public:
    ThreadSerialQueue(std::string label, QualityOfService qos);
    ~ThreadSerialQueue() override;

    ThreadSerialQueue(const ThreadSerialQueue&) = delete;
    ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

    const std::string& label() const override;
    QualityOfService qualityOfService() const override;
    void async(Closure work) override;
    void asyncAfter(double seconds, Closure work) override;
    void sync(const Closure& work) override;
    bool isCurrent() const override;

    // The nice value the worker asked for (0 when the quality of service maps
    // to the default priority or the kernel refused).
    int niceValue() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
