#pragma once

#include <cstdlib>
#include <memory>

// XCB hands every reply over as memory of the caller's, to be released with
// free(); this holds one so that each early return releases it.
namespace velmora::platform::xcb {

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};

template <class T>
using Reply = std::unique_ptr<T, Free>;

template <class T>
Reply<T> owned(T* reply) {
    return Reply<T>(reply);
}

}  // namespace velmora::platform::xcb
