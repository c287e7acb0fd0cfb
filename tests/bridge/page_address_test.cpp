#include "Velmora/bridge/page_address.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct AddressCase {
    const char* address;
    std::uint16_t port;
    bool matches;
};

TEST(PageAddress, OnlyOurServerAtItsPortMatches) {
    const AddressCase cases[] = {
        {"http://127.0.0.1:5123/companion/index.html", 5123, true},
        {"http://127.0.0.1:5123", 5123, true},
        {"http://127.0.0.1:5123/any/path?x=1#y", 5123, true},
        {"HTTP://127.0.0.1:5123/", 5123, true},
        {"http://127.0.0.1:5124/", 5123, false},
        {"http://127.0.0.1/", 5123, false},
        {"http://127.0.0.1:/", 5123, false},
        {"http://localhost:5123/", 5123, false},
        {"https://127.0.0.1:5123/", 5123, false},
        {"ws://127.0.0.1:5123/", 5123, false},
        {"http://127.0.0.1:5123@other.example/", 5123, false},
        {"http://127.0.0.1:5123.evil.example/", 5123, false},
        {"http://127.0.0.10:5123/", 5123, false},
        {"http://127.0.0.1:5123x/", 5123, false},
        {"http://127.0.0.1:99999/", 5123, false},
        {"http://127.0.0.1:0/", 0, false},
        {"http://127.0.0.1/", 0, false},
        {"http://[::1]:5123/", 5123, false},
        {"about:blank", 5123, false},
        {"", 5123, false},
        {"file:///companion/index.html", 5123, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPageAddress(c.address, c.port), c.matches) << c.address << " port " << c.port;
    }
}

TEST(PageAddress, UserInformationNeverBecomesTheHost) {
    auto parsed = parseAddress("http://127.0.0.1:80@other:81/x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "other");
    EXPECT_EQ(parsed->port, 81);
}

}  // namespace
}  // namespace velmora
