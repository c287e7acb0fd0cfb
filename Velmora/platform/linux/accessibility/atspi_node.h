#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/platform/accessibility.h"
#include "Velmora/platform/linux/accessibility/atspi_batch.h"
#include "Velmora/platform/linux/accessibility/atspi_roles.h"

namespace velmora::platform::atspi {

// Each child listed in a reply of GetChildren ("(a(so))"), its bus name and
// object path, in order, until `visit` answers false. A child without a bus
// name stands for nothing and is left out.
void forEachChildIn(GVariant* reply, const std::function<bool(const char* name, const char* path)>& visit);

// One AT-SPI object: the bus name of its application and its object path,
// on the accessibility bus of one generation. An object whose bus is unknown
// or has since been replaced stands for one that does not exist.
class AtspiNode final : public AXNode {
public:
    AtspiNode(std::shared_ptr<Bus> bus, std::uint64_t generation, std::string name, std::string path);

    // The bus name of the object's application, and the generation of the
    // bus it is on.
    const std::string& busName() const { return name_; }
    std::uint64_t generation() const { return generation_; }

    std::optional<AXValue> attribute(std::string_view attribute, double timeout) const override;
    std::vector<AXElement> children(std::size_t limit, double timeout) const override;
    std::optional<std::vector<std::string>> actionNames(double timeout) const override;
    std::int32_t performAction(std::string_view action, double timeout) const override;
    std::vector<std::optional<AXValue>> attributeOfEach(const std::vector<AXElement>& elements,
                                                        std::string_view name) const override;
    std::vector<std::optional<std::vector<std::string>>> actionNamesOfEach(
        const std::vector<AXElement>& elements) const override;
    std::vector<std::optional<AXValue>> attributesOf(const std::vector<AXRead>& reads) const override;

private:
    ConnectionPtr connect(Clock::time_point deadline) const;
    glib::VariantPtr call(GDBusConnection* connection, const char* iface, const char* method,
                          GVariant* params, const char* replyType, Clock::time_point deadline,
                          GError** error) const;
    // This object's part of a batch.
    Call callOf(const Request& request, Clock::time_point deadline,
                std::function<void(GVariant*)> onReply) const;
    std::optional<AXValue> ask(GDBusConnection* connection, const AttributeRequest& request,
                               Clock::time_point deadline) const;

    std::optional<AXValue> read(GDBusConnection* connection, std::string_view attribute,
                                Clock::time_point deadline) const;
    std::optional<AXValue> value(GDBusConnection* connection, Clock::time_point deadline) const;
    std::optional<std::vector<std::string>> interfaces(GDBusConnection* connection,
                                                       Clock::time_point deadline) const;
    std::vector<AXElement> childrenOf(GDBusConnection* connection, std::size_t limit,
                                      Clock::time_point deadline, bool* failed = nullptr) const;
    std::vector<AXElement> childrenIn(GVariant* reply, std::size_t limit) const;
    std::optional<std::vector<std::string>> rawActions(GDBusConnection* connection,
                                                       Clock::time_point deadline, GError** error) const;
    std::optional<std::vector<AXElement>> windows(GDBusConnection* connection,
                                                  Clock::time_point deadline) const;
    std::vector<std::optional<std::string>> rolesOf(GDBusConnection* connection,
                                                    const std::vector<AXElement>& elements,
                                                    Clock::time_point deadline) const;
    std::optional<AXElement> menuBar(GDBusConnection* connection, Clock::time_point deadline) const;
    bool stale() const;

    std::shared_ptr<Bus> bus_;
    std::uint64_t generation_;
    std::string name_;
    std::string path_;
};

}  // namespace velmora::platform::atspi
