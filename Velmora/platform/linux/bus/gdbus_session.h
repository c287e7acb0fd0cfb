#pragma once

#include <optional>
#include <string>

#include <gio/gio.h>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

// The session bus as every bus service opens it, and the one question they
// all ask of the bus itself: which process owns a name.
namespace velmora::platform::gdbus {

// GLib shares one session connection per process, and by default that
// connection ends the process when the bus goes away. A service that keeps
// running without the bus asks for `keepProcess`; the setting belongs to the
// shared connection, so once asked for it holds for every later caller.
enum class OnBusClose { exitProcess, keepProcess };

// The process's session bus connection (a reference of the caller's own), or
// null with why in `*error` when there is no bus to reach.
glib::ObjectPtr<GDBusConnection> openSessionBus(std::string* error = nullptr,
                                                OnBusClose onClose = OnBusClose::exitProcess);

// The pid of the process owning `name` (a unique or well-known name) on
// `connection`, asked and waited for. Nothing when the bus cannot tell: the
// name has no owner, has just left, or its owner is on another machine; why
// goes to `*error`.
std::optional<int> busNamePid(GDBusConnection* connection, const std::string& name, int timeoutMs,
                              std::string* error = nullptr);

// The same question asked without waiting: `callback` runs in the calling
// thread's default main context and finishes it with busNamePidFinish.
void askBusNamePid(GDBusConnection* connection, const std::string& name, int timeoutMs,
                   GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data);
std::optional<int> busNamePidFinish(GDBusConnection* connection, GAsyncResult* result,
                                    std::string* error = nullptr);

}  // namespace velmora::platform::gdbus
