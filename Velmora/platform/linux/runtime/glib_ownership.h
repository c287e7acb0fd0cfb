#pragma once

#include <memory>
#include <string>

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

// Owning pointers for what GLib hands over with a reference or a free of its
// own, so that every early return releases it. One shape for all of them:
// std::unique_ptr with a deleter that accepts null.
namespace velmora::platform::glib {

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct Free {
    void operator()(gpointer memory) const { g_free(memory); }
};
using CharPtr = std::unique_ptr<char, Free>;

// A GError out-parameter that frees what it received. `out()` clears an
// earlier error first, so one holder serves a sequence of calls.
class ErrorHolder {
public:
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    ~ErrorHolder() { g_clear_error(&error_); }

    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    std::string message() const { return error_ != nullptr ? std::string(error_->message) : std::string(); }
    bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
    void clear() { g_clear_error(&error_); }

private:
    GError* error_ = nullptr;
};

}  // namespace velmora::platform::glib
