/*
 * Feeds plain strings to the functions that decide how a request is received, checked and mapped
 * to a file, and compares what they return, so no test here opens a socket. Most tests walk a
 * table and print the row's name or input when it fails. The receive test alone carries state from
 * call to call: the text accumulated so far, through which a request cut into pieces becomes
 * complete.
 */
#include "Velmora/server/request_handling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::http {
namespace {

TEST(ContentType, FollowsTheExtensionExactly) {
    // The match is on the last extension, exact and case-sensitive: archive.tar.js counts as .js,
    // while INDEX.HTML and cover.jpeg fall back to application/octet-stream. A name without a dot
    // gets the same fallback, even when it is a folder-like word such as companion.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/r/index.html", "text/html; charset=utf-8"},
        {"/r/main.js", "text/javascript; charset=utf-8"},
        {"/r/style.css", "text/css"},
        {"/r/data.json", "application/json"},
        {"/r/cover.jpg", "image/jpeg"},
        {"/r/icon.png", "image/png"},
        {"/r/logo.svg", "application/octet-stream"},
        {"/r/INDEX.HTML", "application/octet-stream"},
        {"/r/cover.jpeg", "application/octet-stream"},
        {"/r/archive.tar.js", "text/javascript; charset=utf-8"},
        {"/r/README", "application/octet-stream"},
        {"/r/companion", "application/octet-stream"},
        {"/r/.js", "application/octet-stream"},  // a hidden file, not an extension
    };
    for (const auto& [file, type] : cases) EXPECT_EQ(contentTypeFor(file), type) << file;
}

TEST(ReceiveStep, AnswersOnceTheHeaderBlockIsCompleteText) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool failed;        // on the last piece
        bool peerFinished;  // on the last piece
        ReceiveAction expected;
    };
    // One byte over the limit and without an empty line, so size alone must end the request.
    const std::string tooLong(kMaxRequestBytes + 1, 'a');
    std::string exactlyFull = "GET / HTTP/1.1\r\nX: ";
    // The 4 leaves room for the closing "\r\n\r\n". The text before the padding is 19 bytes, so
    // for a limit of N this adds N - 23 letters and 19 + (N - 23) + 4 = N. The limit itself is
    // therefore still accepted.
    exactlyFull += std::string(kMaxRequestBytes - exactlyFull.size() - 4, 'a') + "\r\n\r\n";
    // The rows fix which condition wins. An error or an oversized request cancels even a complete
    // block, but a complete block is answered even if the peer has finished. Bytes are judged as
    // UTF-8 over the joined text: C3 and A9 in separate pieces form one character, while FF can
    // never be valid, so that request keeps waiting until the peer is done. The last row is N - 3
    // letters plus 4, again one byte too many.
    const std::vector<Case> cases = {
        {"whole", {"GET / HTTP/1.1\r\n\r\n"}, false, false, ReceiveAction::answer},
        {"split", {"GET / HT", "TP/1.1\r\n\r", "\n"}, false, false, ReceiveAction::answer},
        {"incomplete", {"GET / HTTP/1.1\r\n"}, false, false, ReceiveAction::receiveMore},
        {"peer finished early", {"GET / HTTP/1.1\r\n"}, false, true, ReceiveAction::cancel},
        {"complete and finished", {"GET / HTTP/1.1\r\n\r\n"}, false, true, ReceiveAction::answer},
        {"error wins over a complete block", {"GET / HTTP/1.1\r\n\r\n"}, true, false, ReceiveAction::cancel},
        {"character split over pieces",
         {"GET /caf\xC3", "\xA9 HTTP/1.1\r\n\r\n"},
         false,
         false,
         ReceiveAction::answer},
        {"never text", {"GET /\xFF HTTP/1.1\r\n\r\n"}, false, false, ReceiveAction::receiveMore},
        {"never text, peer done", {"GET /\xFF HTTP/1.1\r\n\r\n"}, false, true, ReceiveAction::cancel},
        {"exactly the limit", {exactlyFull}, false, false, ReceiveAction::answer},
        {"over the limit", {tooLong}, false, false, ReceiveAction::cancel},
        {"over the limit with the end",
         {tooLong.substr(4) + "\r\n\r\n"},
         false,
         false,
         ReceiveAction::cancel},
    };
    for (const Case& c : cases) {
        std::string accumulated;
        ReceiveAction action = ReceiveAction::receiveMore;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // A further piece may be fed in only while the previous step asked for more. Stopping
            // early is a failure of its own, which the final comparison could hide.
            ASSERT_EQ(action, ReceiveAction::receiveMore) << c.name << ": stopped before piece " << i;
            const bool last = i + 1 == c.pieces.size();
            action = receiveStep(accumulated, c.pieces[i], last && c.failed, last && c.peerFinished);
        }
        EXPECT_EQ(action, c.expected) << c.name;
    }
}

TEST(NamesOwnHost, AcceptsOnlyOurAddressOrLocalhostWithOurPort) {
    struct Case {
        const char* name;
        std::string head;  // the request line and the empty line are added
        bool expected;
    };
    const std::vector<Case> cases = {
        {"address with our port", "Host: 127.0.0.1:8123\r\n", true},
        {"localhost with our port", "Host: localhost:8123\r\n", true},
        {"among other fields", "Accept: */*\r\nHost: 127.0.0.1:8123\r\nUser-Agent: x\r\n", true},
        {"field name in any case", "hOST: localhost:8123\r\n", true},
        {"no space after the colon", "Host:127.0.0.1:8123\r\n", true},
        {"spaces and tabs around the value", "Host: \t127.0.0.1:8123 \t\r\n", true},
        {"no Host", "Accept: */*\r\n", false},
        {"no fields at all", "", false},
        {"empty Host", "Host: \r\n", false},
        {"address without a port", "Host: 127.0.0.1\r\n", false},
        {"localhost without a port", "Host: localhost\r\n", false},
        {"another port", "Host: 127.0.0.1:8124\r\n", false},
        {"our port as a prefix", "Host: 127.0.0.1:81234\r\n", false},
        {"leading zero", "Host: 127.0.0.1:08123\r\n", false},
        {"a rebound name", "Host: music.example:8123\r\n", false},
        {"a name ending in localhost", "Host: evil.localhost:8123\r\n", false},
        {"localhost with a dot", "Host: localhost.:8123\r\n", false},
        {"other loopback address", "Host: 127.0.0.2:8123\r\n", false},
        {"IPv6 loopback", "Host: [::1]:8123\r\n", false},
        {"user part", "Host: evil@127.0.0.1:8123\r\n", false},
        {"second Host after ours", "Host: 127.0.0.1:8123\r\nHost: music.example:8123\r\n", false},
        {"second Host before ours", "Host: music.example:8123\r\nHost: 127.0.0.1:8123\r\n", false},
        {"ours twice", "Host: 127.0.0.1:8123\r\nHost: 127.0.0.1:8123\r\n", false},
        {"folded onto our Host", "Host: 127.0.0.1:8123\r\n music.example\r\n", false},
        {"folded line under another field", "Accept: a,\r\n b\r\nHost: 127.0.0.1:8123\r\n", true},
        {"space before the colon", "Host : 127.0.0.1:8123\r\n", false},
        {"a field named like Host", "X-Host: 127.0.0.1:8123\r\n", false},
        {"a bare line feed inside the value", "Host: music.example\nHost: 127.0.0.1:8123\r\n", false},
        {"Host only in the body", "X: y\r\n\r\nHost: 127.0.0.1:8123\r\n", false},
    };
    for (const Case& c : cases) {
        // The closing "\r\n" adds the empty line, so a row with no fields becomes a request line
        // followed directly by the end of the block. The body row brings its own empty line
        // earlier.
        const std::string request = "GET / HTTP/1.1\r\n" + c.head + "\r\n";
        EXPECT_EQ(namesOwnHost(request, 8123), c.expected) << c.name;
    }
    EXPECT_FALSE(namesOwnHost("Host: 127.0.0.1:8123\r\n\r\n", 8123)) << "the request line is no field";
}

TEST(Containment, RequiresAPathBelowTheRoot) {
    struct Case {
        std::string root;
        std::string candidate;
        bool inside;
    };
    // Sharing leading characters is not enough: /srv/webroot begins with /srv/web but is a sibling
    // folder. The root itself does not count as inside, with or without a trailing slash. The root
    // "/" already ends in a separator, so demanding a second one would reject /etc/hostname.
    const std::vector<Case> cases = {
        {"/srv/web", "/srv/web/index.html", true},
        {"/srv/web", "/srv/web/companion/app.js", true},
        {"/srv/web", "/srv/web", false},
        {"/srv/web", "/srv/web/", false},
        {"/srv/web", "/srv/webroot/index.html", false},
        {"/srv/web", "/srv/secret", false},
        {"/", "/etc/hostname", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInsideRoot(c.root, c.candidate), c.inside) << c.root << " " << c.candidate;
    }
}

TEST(FileName, IsTheIndexForTheRootAndDropsTheFirstCharacterOtherwise) {
    EXPECT_EQ(fileNameFor("/"), "index.html");
    EXPECT_EQ(fileNameFor("/companion/index.html"), "companion/index.html");
    // The first character is dropped without looking at it, so the result can itself begin with
    // "/". resolveCandidate has to cope with such a name.
    EXPECT_EQ(fileNameFor("x/index.html"), "/index.html");
    EXPECT_EQ(fileNameFor(""), "");
}

// Joining with std::filesystem's operator/ would discard the root when the name is absolute.
TEST(ResolveCandidate, NeverLetsANameReplaceTheRoot) {
    // A leading "/" in the name must stay below the root.
    EXPECT_EQ(resolveCandidate("/nonexistent-root", "/etc/hostname"), "/nonexistent-root/etc/hostname");
    EXPECT_EQ(resolveCandidate("/nonexistent-root", "a/./b/../c"), "/nonexistent-root/a/c");
    // Resolving does not confine: one ".." reaches "/", the next stays there, and the result is
    // outside the root. Whether a path lies below the root is the separate question isInsideRoot
    // answers.
    EXPECT_EQ(resolveCandidate("/nonexistent-root", "../../etc"), "/etc");
}

}  // namespace
}  // namespace velmora::http
