// The web view on WebKitGTK with our web-process extension, in a real
// session: messages with their frame info, the navigation delegate, load
// failures, the page's process dying, script evaluation, state packets and
// snapshots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "tests/web/web_session.h"

namespace velmora::testing {
namespace {

using platform::NavigationAction;
using platform::NavigationPolicy;

using WebViewTest = WebSession;

// A loopback port that either accepts connections and never answers, or
// (not listening, closed again) refuses them.
struct SilentPort {
    int fd = -1;
    std::uint16_t port = 0;
    // Port 0, left by the zeroed address, lets the kernel choose a free port at bind. getsockname
    // then reads the choice back in network byte order, which ntohs turns round for use in an
    // address.
    explicit SilentPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        if (listening) {
            // The kernel completes connections to a listening socket by itself, up to the backlog,
            // so a client connects although accept is not called, and then waits for an answer
            // that does not come.
            EXPECT_EQ(::listen(fd, 4), 0);
        } else {
            ::close(fd);
            // Marks the descriptor as gone, so the destructor does not close the same number again
            // when it may already belong to something else.
            fd = -1;
        }
    }
    ~SilentPort() {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(WebViewTest, MessagesSayWhichFrameAndOriginPostedThem) {
    ASSERT_TRUE(loadAndWaitReady(address("main.html"), 2));
    auto ready = withAction("ready");
    // Both elements are indexed below, so the count must be certain first. Which is which is then
    // read from the page's own "top" value, not from the order of arrival.
    ASSERT_EQ(ready.size(), 2u);
    // The main page's script runs first, its iframe's once the frame has loaded.
    const auto& top = ready[0].body.value("top", false) ? ready[0] : ready[1];
    const auto& frame = ready[0].body.value("top", false) ? ready[1] : ready[0];
    EXPECT_EQ(top.name, "native");
    EXPECT_TRUE(top.frameInfo.isMainFrame);
    EXPECT_EQ(top.frameInfo.securityOrigin, (platform::SecurityOrigin{"http", "127.0.0.1", port}));
    EXPECT_EQ(top.frameInfo.url, address("main.html"));
    // The default is the value that fails the check, so a message without "top" does not pass for
    // one from the frame.
    EXPECT_FALSE(frame.body.value("top", true));
    EXPECT_FALSE(frame.frameInfo.isMainFrame);
    EXPECT_EQ(frame.frameInfo.url, address("child.html"));

    // A page of another server (another port) says so.
    startServer();
    // startServer has just put the new server's port in serverPort, while port still names the
    // first one.
    const std::uint16_t other = serverPort;
    ASSERT_NE(other, port);
    ASSERT_TRUE(loadAndWaitReady(address("child.html", other)));
    const auto last = withAction("ready").back();  // a copy: the list is a temporary
    EXPECT_TRUE(last.frameInfo.isMainFrame);
    EXPECT_EQ(last.frameInfo.securityOrigin, (platform::SecurityOrigin{"http", "127.0.0.1", other}));
}

TEST_F(WebViewTest, ThePageCannotClaimToBeTheMainFrame) {
    ASSERT_TRUE(loadAndWaitReady(address("main.html"), 2));
    // The flag belongs to the frame whose postMessage is called, whatever
    // properties scripts set and whoever calls it.
    const std::string fromFrame =
        "(() => { const h = document.querySelector('iframe').contentWindow.webkit.messageHandlers.native;"
        " h.isMainFrame = true; h.mainFrame = true; h.postMessage({action: 'forged'}); return true; })()";
    ASSERT_TRUE(evaluate(fromFrame).ok());
    ASSERT_TRUE(waitFor([&] { return !withAction("forged").empty(); }));
    // The script itself runs in the top document and only borrows the iframe's handler, so a view
    // that reported the caller's frame would answer true here.
    EXPECT_FALSE(withAction("forged")[0].frameInfo.isMainFrame);
}

TEST_F(WebViewTest, BodiesArriveAsJson) {
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    // Drops the page's own "ready", so that the count of four and the indices below refer to the
    // messages posted here.
    messages.clear();
    ASSERT_TRUE(evaluate("const h = window.webkit.messageHandlers.native;"
                         "h.postMessage({action: 'a', value: [1, 2.5, 'x', null, true]});"
                         "h.postMessage('text'); h.postMessage(7); h.postMessage(undefined); true")
                    .ok());
    ASSERT_TRUE(waitFor([&] { return messages.size() == 4; }));
    EXPECT_EQ(messages[0].body, (platform::Packet{{"action", "a"}, {"value", {1, 2.5, "x", nullptr, true}}}));
    EXPECT_EQ(messages[1].body, "text");
    EXPECT_EQ(messages[2].body, 7);
    EXPECT_TRUE(messages[3].body.is_null());
    // A body with no JSON form is refused in the page, and nothing arrives.
    auto cyclic =
        evaluate("const o = {}; o.o = o; window.webkit.messageHandlers.native.postMessage(o); true");
    EXPECT_FALSE(cyclic.ok());
    // An absence cannot be waited for, so a message sent by mistake is given time to arrive before
    // the count is checked again.
    settle(0.2);
    EXPECT_EQ(messages.size(), 4u);
}

// A body or a result nested deeper than any packet of ours is dropped as if
// it had no JSON form: the web process is not trusted with our stack.
TEST_F(WebViewTest, BodiesAndResultsNestedTooDeepAreDropped) {
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    messages.clear();
    const std::string limit = std::to_string(platform::kPacketDepthLimit);
    // nest(n) wraps 0 in n arrays, so nest(2) is [[0]]. Were the limit 10, nest(9) inside the
    // message object would make 10 levels and pass, and nest(10) would make 11 and be dropped. As
    // a var it can be declared again by the evaluations further down, which run in the same page.
    const std::string nest = "var nest = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };";
    // The message object is one level itself.
    ASSERT_TRUE(evaluate(nest + "var h = window.webkit.messageHandlers.native;"
                                "h.postMessage({action: 'atTheLimit', value: nest(" + limit + " - 1)});"
                                "h.postMessage({action: 'pastIt', value: nest(" + limit + ")});"
                                "try { h.postMessage({action: 'farPast', value: nest(150000)}); } catch (e) {}"
                                "h.postMessage({action: 'after'}); true")
                    .ok());
    // "after" is posted last, so once it is here the earlier messages have had their turn, and the
    // checks that two of them are absent mean something. The try in the script keeps an exception
    // from the deepest value from stopping it before this message.
    ASSERT_TRUE(waitFor([&] { return !withAction("after").empty(); }));
    EXPECT_EQ(withAction("atTheLimit").size(), 1u);
    EXPECT_TRUE(withAction("pastIt").empty());
    EXPECT_TRUE(withAction("farPast").empty());

    // A result has no message object around it, so the whole limit is available to the arrays:
    // nest(limit) passes and one level more fails.
    EXPECT_TRUE(evaluate(nest + "nest(" + limit + ")").ok());
    auto deeper = evaluate(nest + "nest(" + limit + " + 1)");
    EXPECT_FALSE(deeper.ok());
    EXPECT_TRUE(deeper.value.is_null());
}

TEST_F(WebViewTest, UserScriptsRunAtDocumentEndInTheTopFrameOnly) {
    // Added before the load, since a user script runs in documents loaded after it was added. The
    // main page with its iframe gives it two frames in which it could run.
    web->addUserScript(
        "window.webkit.messageHandlers.native.postMessage({action: 'script', complete: document.readyState "
        "!== "
        "'loading', body: !!document.body})",
        platform::UserScriptInjectionTime::atDocumentEnd, true);
    ASSERT_TRUE(loadAndWaitReady(address("main.html"), 2));
    ASSERT_TRUE(waitFor([&] { return !withAction("script").empty(); }));
    // The first message has ended the wait above; this pause lets a second one from the iframe
    // show up and break the count of one.
    settle(0.3);
    auto script = withAction("script");
    ASSERT_EQ(script.size(), 1u);
    EXPECT_TRUE(script[0].frameInfo.isMainFrame);
    EXPECT_TRUE(script[0].body.value("body", false));
}

TEST_F(WebViewTest, EveryNavigationAsksThePolicyAndACancelledOneIsNoFailure) {
    std::vector<NavigationAction> asked;
    web->decidePolicy = [&](const NavigationAction& action) {
        asked.push_back(action);
        const bool ours =
            action.url && action.url->rfind("http://127.0.0.1:" + std::to_string(port) + "/", 0) == 0;
        return ours ? NavigationPolicy::allow : NavigationPolicy::cancel;
    };
    ASSERT_TRUE(loadAndWaitReady(address("paint.html")));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().url, address("paint.html"));
    EXPECT_FALSE(asked.back().targetsNewWindow);

    // A link to another host, and a new window.
    asked.clear();
    ASSERT_TRUE(
        evaluate("document.getElementById('away').click(); window.open('http://localhost:9/open'); true")
            .ok());
    // Both requests are cancelled by the policy, so the page stays loaded for the steps that
    // follow. The indices below rely on the link being clicked before window.open is called in the
    // script.
    ASSERT_TRUE(waitFor([&] { return asked.size() >= 2; }));
    EXPECT_EQ(asked[0].url, "http://localhost/");
    EXPECT_FALSE(asked[0].targetsNewWindow);
    EXPECT_EQ(asked[1].url, "http://localhost:9/open");
    EXPECT_TRUE(asked[1].targetsNewWindow);

    // A link into a new window, clicked by the user.
    asked.clear();
    // This is (180, 90) in the 240 by 120 window. It goes through the X server, unlike the
    // scripted clicks before and after it, so the request comes from real input.
    clickAt(kWidth * 3 / 4, kHeight * 3 / 4);
    ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));
    EXPECT_EQ(asked[0].url, "http://localhost:65000/new");
    EXPECT_TRUE(asked[0].targetsNewWindow);

    // One the policy allows is asked about once, and still opens nothing.
    asked.clear();
    ASSERT_TRUE(evaluate("const a = document.getElementById('blank'); a.href = '" + address("child.html") +
                         "'; a.click(); true")
                    .ok());
    ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));
    // Leaves time for a second question about the same link, which would make the count below 2.
    settle(0.3);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].url, address("child.html"));
    EXPECT_TRUE(asked[0].targetsNewWindow);
    EXPECT_EQ(web->url(), address("paint.html"));

    // A load that the policy refuses: never started, never timed out, never reported.
    web->load("http://localhost:" + std::to_string(port) + "/paint.html", 0.3);
    // The pause outlasts the load's own 0.3 second timeout, so a timer left running for the
    // refused load would have reported its failure by now.
    settle(1.0);
    // The streamed text is evaluated only when the check fails, that is when the list has an
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(web->url(), address("paint.html"));
}

TEST_F(WebViewTest, ASupersededLoadIsNoFailure) {
    // The first load is still waiting for its answer when the second replaces it.
    SilentPort silent(true);
    // The server side stays silent, so this load is still unanswered when the next one starts. Its
    // 60 second timeout keeps a time-out from being the cause of a failure seen here.
    web->load(address("slow.html", silent.port), 60);
    settle(0.3);
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    settle(0.3);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

struct FailingLoad {
    // Becomes part of the test's name, for which gtest takes letters, digits and underscores and
    // requires each name in the suite to be different.
    const char* what;
    bool listening;  // a socket that accepts and never answers, or none at all
    double timeout;
    const char* description;  // empty: whatever WebKit says, as long as it says something
};

class ProvisionalFailureTest : public WebSession, public ::testing::WithParamInterface<FailingLoad> {};

TEST_P(ProvisionalFailureTest, IsReportedOnceWithItsDescription) {
    const FailingLoad& c = GetParam();
    SilentPort target(c.listening);
    web->load(address("index.html", target.port), c.timeout);
    ASSERT_TRUE(waitFor([&] { return !failures.empty(); }));
    // Waits on after the first report, so that a second one for the same load would be counted.
    settle(0.5);
    ASSERT_EQ(failures.size(), 1u);
    // Tests the first character: an empty text starts with the terminator and takes the other
    // branch, where any non-empty description will do.
    if (*c.description) {
        EXPECT_EQ(failures[0], c.description);
    } else {
        EXPECT_FALSE(failures[0].empty());
    }
}

// The timeouts keep the two causes apart. The silent port must run out its 0.5 seconds, while the
// refused connection has 60, so its report comes from the refusal and not from the clock.
INSTANTIATE_TEST_SUITE_P(Loads, ProvisionalFailureTest,
                         ::testing::Values(FailingLoad{"NoAnswerInTime", true, 0.5, "The request timed out."},
                                           FailingLoad{"ConnectionRefused", false, 60, ""}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(WebViewTest, AKilledPageProcessIsReportedAndAReloadBringsThePageBack) {
    int terminated = 0;
    web->onWebContentProcessTerminated = [&] { ++terminated; };
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    const auto pid = web->webProcessIdentifier();
    // This must hold before the kill below: given 0, kill would signal the test's own process
    // group, and given -1 every process it may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return terminated == 1; }));
    // A dead process is told through its own callback and an identifier of 0; it does not also
    // count as a failed load.
    EXPECT_EQ(web->webProcessIdentifier(), 0);
    EXPECT_TRUE(failures.empty());

    // Taken after the crash and before the reload, so the wait for exactly one more message sees
    // the reloaded page and not the first.
    const std::size_t before = withAction("ready").size();
    web->reload();
    ASSERT_TRUE(waitFor([&] { return withAction("ready").size() == before + 1; }));
    EXPECT_TRUE(withAction("ready").back().frameInfo.isMainFrame);
    EXPECT_GT(web->webProcessIdentifier(), 0);
    EXPECT_NE(web->webProcessIdentifier(), pid);
}

// Posts a packet and waits for the outcome of its delivery. post() serializes a value and goes
// through postText(), which takes raw text so that a test can also send something that is not
// valid JSON. received() reads back the page's window.received list, to be compared with what was
// sent.
class PacketTest : public WebSession {
protected:
    platform::PacketDelivery post(const platform::Packet& packet, bool reuseArtwork = false) {
        return postText(packet.dump(), reuseArtwork);
    }
    platform::PacketDelivery postText(const std::string& json, bool reuseArtwork = false) {
        std::optional<platform::PacketDelivery> delivery;
        web->postPacket(json, reuseArtwork, [&](platform::PacketDelivery d) { delivery = d; });
        EXPECT_TRUE(waitFor([&] { return delivery.has_value(); })) << json;
        // A completion that does not come also reads as failed, but the expectation above has then
        // already failed, so a test that expects failed cannot pass by running out of time.
        return delivery.value_or(platform::PacketDelivery::failed);
    }
    platform::Packet received() { return evaluate("window.received").value; }
};

TEST_F(PacketTest, PacketsReachTheReceiverAsValuesAndTheArtworkComesBackInEachOne) {
    using platform::PacketDelivery;
    ASSERT_TRUE(loadAndWaitReady(address("receive.html")));
    // Text a script would have to escape arrives as it was.
    const platform::Packet first = {{"n", 1}, {"music", {{"artwork", "data:image/png;base64,AAAA"},
                                                        {"title", "</script>\u2028\u00e9 \"x\""}}}};
    EXPECT_EQ(post(first), PacketDelivery::delivered);
    EXPECT_EQ(post({{"n", 2}, {"music", {{"title", "T"}}}}, true), PacketDelivery::delivered);
    // Music without the flag keeps what it says; a packet without music leaves the artwork kept.
    EXPECT_EQ(post({{"n", 3}, {"music", {{"title", "U"}}}}), PacketDelivery::delivered);
    EXPECT_EQ(post({{"n", 4}}), PacketDelivery::delivered);
    // The last music, number 3, had no artwork, yet this one gets the artwork of number 1 back:
    // leaving it out without the flag does not clear what is kept.
    EXPECT_EQ(post({{"n", 5}, {"music", {{"title", "V"}}}}, true), PacketDelivery::delivered);
    // An empty artwork is present, not left out, so it replaces the kept one. Number 7 then gets
    // the empty text back instead of the earlier image.
    EXPECT_EQ(post({{"n", 6}, {"music", {{"artwork", ""}}}}), PacketDelivery::delivered);
    EXPECT_EQ(post({{"n", 7}, {"music", {{"title", "W"}}}}, true), PacketDelivery::delivered);
    const platform::Packet artwork = "data:image/png;base64,AAAA";
    // The whole list is compared, so a packet that was lost, doubled or delivered out of order
    // fails here as well as one with wrong content.
    EXPECT_EQ(received(), (platform::Packet{first,
                                            {{"n", 2}, {"music", {{"artwork", artwork}, {"title", "T"}}}},
                                            {{"n", 3}, {"music", {{"title", "U"}}}},
                                            {{"n", 4}},
                                            {{"n", 5}, {"music", {{"artwork", artwork}, {"title", "V"}}}},
                                            {{"n", 6}, {"music", {{"artwork", ""}}}},
                                            {{"n", 7}, {"music", {{"artwork", ""}, {"title", "W"}}}}}));
    EXPECT_EQ(evaluate("received[0].music.artwork === received[1].music.artwork").value, true);
}

TEST_F(PacketTest, ANewDocumentOrProcessHoldsNoArtworkAndTakesNothingWithoutIt) {
    using platform::PacketDelivery;
    // Each entry loses the kept artwork in its own way and ends with receive.html freshly loaded.
    // A fatal assertion inside one leaves just that lambda, and the loop below carries on.
    const std::vector<std::pair<const char*, std::function<void()>>> losses = {
        {"reloaded", [&] { ASSERT_TRUE(loadAndWaitReady(address("receive.html"))); }},
        {"process killed", [&] {
             int terminated = 0;
             web->onWebContentProcessTerminated = [&] { ++terminated; };
             ASSERT_EQ(::kill(static_cast<pid_t>(web->webProcessIdentifier()), SIGKILL), 0);
             ASSERT_TRUE(waitFor([&] { return terminated == 1; }));
             // This packet has no music and does not ask for reuse, so artwork is not what it
             // lacks: it fails because there is no page process to take it.
             EXPECT_EQ(post({{"n", 0}}), PacketDelivery::failed);
             ASSERT_TRUE(loadAndWaitReady(address("receive.html")));
         }},
    };
    for (const auto& [what, lose] : losses) {
        // Each round starts from a new page, then gives it artwork, so there is something to lose
        // whatever the round before left behind.
        ASSERT_TRUE(loadAndWaitReady(address("receive.html"))) << what;
        EXPECT_EQ(post({{"music", {{"artwork", "data:image/png;base64,AAAA"}}}}), PacketDelivery::delivered);
        lose();
        EXPECT_EQ(post({{"n", 2}, {"music", {{"title", "T"}}}}, true), PacketDelivery::needsArtwork) << what;
        // The refused packet does not reach the receiver in part either: the list of the new page
        // is still empty, and the sender has to post again with the artwork.
        EXPECT_EQ(received(), platform::Packet::array()) << what;
    }
}

TEST_F(PacketTest, WhatTheReceiverCannotTakeFails) {
    using platform::PacketDelivery;
    ASSERT_TRUE(loadAndWaitReady(address("receive.html")));
    EXPECT_EQ(post({{"throw", true}}), PacketDelivery::failed);
    EXPECT_EQ(postText("{\"n\":"), PacketDelivery::failed);
    EXPECT_EQ(postText("[1]"), PacketDelivery::delivered);  // any JSON, as the script took it
    EXPECT_EQ(post({{"n", 1}}), PacketDelivery::delivered);
    // The packet that made the receiver throw is listed, as it did reach the page, and later ones
    // still get through. The cut-off text is absent because it could not be parsed. The {1} in the
    // middle is the array [1].
    EXPECT_EQ(received(), (platform::Packet{{{"throw", true}}, {1}, {{"n", 1}}}));
    // A page without a receiver drops packets, as the script that asked for one would have.
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    EXPECT_EQ(post({{"n", 2}}), PacketDelivery::delivered);
}

TEST_F(WebViewTest, RemovedHandlerDeliversNothing) {
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    web->removeScriptMessageHandler("native");
    messages.clear();
    // The evaluation's answer comes back after the message would have.
    ASSERT_TRUE(evaluate("window.webkit.messageHandlers.native.postMessage({action: 'late'}); true").ok());
    settle(0.3);
    EXPECT_TRUE(messages.empty());
    // The refusal is told by the return value alone. It is checked here for a new name on a view
    // whose first handler has been removed.
    EXPECT_FALSE(web->addScriptMessageHandler("other", [](const platform::ScriptMessage&) {}));
}

// One script and its expected outcome. The value is compared only when ok is true; in the failing
// rows it is a filler, and the test asks for a null value and a non-empty error instead.
struct Evaluation {
    const char* what;
    const char* script;
    platform::Packet value;
    bool ok;
};

class EvaluationTest : public WebSession, public ::testing::WithParamInterface<Evaluation> {};

TEST_P(EvaluationTest, AnswersJsonOrTheError) {
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    const auto result = evaluate(GetParam().script);
    EXPECT_EQ(result.ok(), GetParam().ok) << result.error;
    if (GetParam().ok) {
        EXPECT_EQ(result.value, GetParam().value);
    } else {
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(result.value.is_null());
    }
}

// "Undefined" and "Function" mark the border between an empty answer and an error. child.html has
// no receiver, so the optional call gives undefined, which is a success with null. A function has
// no JSON form and is an error. A null value alone therefore does not tell failure; ok() does.
INSTANTIATE_TEST_SUITE_P(
    Scripts, EvaluationTest,
    ::testing::Values(Evaluation{"Object", "({x: 1.5, y: 'a', z: [true, null]})",
                                 platform::Packet{{"x", 1.5}, {"y", "a"}, {"z", {true, nullptr}}}, true},
                      Evaluation{"Number", "6 * 7", 42, true},
                      Evaluation{"Text", "document.body.textContent.trim()", "child", true},
                      Evaluation{"Undefined", "window.receiveNative?.({})", nullptr, true},
                      Evaluation{"Thrown", "throw new TypeError('no')", nullptr, false},
                      Evaluation{"Function", "(() => 1)", nullptr, false},
                      Evaluation{"Syntax", "({", nullptr, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WebViewTest, SnapshotHasThePagePixelsAndItsTransparency) {
    ASSERT_TRUE(loadAndWaitReady(address("paint.html")));
    settle(0.3);  // one frame drawn
    // The outer optional says whether the completion has run, the inner one whether it brought an
    // image. With a single optional, a snapshot that failed would look like one still awaited.
    std::optional<std::optional<platform::Image>> snapshot;
    web->takeSnapshot([&](std::optional<platform::Image> image) { snapshot = std::move(image); });
    ASSERT_TRUE(waitFor([&] { return snapshot.has_value(); }));
    ASSERT_TRUE(snapshot->has_value());
    const platform::Image& image = **snapshot;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    // The point (60, 60) lies in the page's red left half. The one checked last, (180, 30), lies
    // in the right half where nothing is painted, so its alpha must be 0 and not that of an opaque
    // background.
    const auto red = image.pixel(kWidth / 4, kHeight / 2);
    EXPECT_EQ(red.alpha, 255);
    EXPECT_EQ(red.red, 255);
    EXPECT_EQ(red.green, 0);
    EXPECT_EQ(red.blue, 0);
    EXPECT_EQ(image.pixel(kWidth * 3 / 4, kHeight / 4).alpha, 0);
}

TEST_F(WebViewTest, TheFirstClickOnAnInactiveWindowReachesThePage) {
    ASSERT_TRUE(loadAndWaitReady(address("paint.html")));
    // Without a window manager the focus follows the pointer: it starts elsewhere.
    ASSERT_EQ(std::system("xdotool mousemove 1000 800"), 0);
    // The click must not be sent before the window has become inactive, or it would not be the
    // first click on an inactive window.
    ASSERT_TRUE(waitFor([&] { return !gtk_window_is_active(GTK_WINDOW(window)); }));
    clickAt(kWidth / 4, kHeight / 2);
    ASSERT_TRUE(waitFor([&] { return !withAction("click").empty(); }));
    // Exactly one: the click that meets the inactive window is neither swallowed nor delivered
    // twice.
    ASSERT_EQ(withAction("mousedown").size(), 1u);
    // The view fills the window from its top left corner, so the page sees the window's own
    // coordinates, here (60, 60). The default of 0 cannot match them if a key is missing.
    EXPECT_EQ(withAction("mousedown")[0].body.value("x", 0), kWidth / 4);
    EXPECT_EQ(withAction("mousedown")[0].body.value("y", 0), kHeight / 2);
    EXPECT_EQ(withAction("click")[0].body.value("target", ""), "red");
}

TEST_F(WebViewTest, FocusGoesIntoThePage) {
    ASSERT_TRUE(loadAndWaitReady(address("child.html")));
    // Takes the focus from whatever widget in the window holds it, so the check after focus()
    // shows a change and not a state that was there before.
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
    EXPECT_FALSE(web->containsFocus());
    web->focus();
    EXPECT_TRUE(web->containsFocus());
    EXPECT_TRUE(web->acceptsFirstMouse());
}

TEST(WebViewExtensionTest, AFolderWithoutTheExtensionIsAHardFailure) {
    // The process id in the name keeps test runs going on at the same time from sharing, and
    // deleting, one folder.
    const auto empty =
        std::filesystem::temp_directory_path() / ("velmora-no-extension-" + std::to_string(getpid()));
    std::filesystem::create_directories(empty);
    std::string failure;
    EXPECT_FALSE(platform::WebKitView::create(empty, failure));
    EXPECT_NE(failure.find(empty.string()), std::string::npos) << failure;
    EXPECT_NE(failure.find("missing"), std::string::npos) << failure;

    // A file of that name that is not a loadable module.
    std::FILE* junk = std::fopen((empty / "libvelmora-web-extension.so").c_str(), "w");
    std::fputs("not a module", junk);
    // Closing flushes the text to the file, so the loader below meets a file with content and not
    // an empty one.
    std::fclose(junk);
    // Cleared so that the text of the first failure cannot be mistaken for the second. A file that
    // is there but does not load must be told apart from one that is missing.
    failure.clear();
    EXPECT_FALSE(platform::WebKitView::create(empty, failure));
    EXPECT_NE(failure.find("cannot be loaded"), std::string::npos) << failure;
    std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace velmora::testing
