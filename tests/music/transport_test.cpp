/*
 * Tests a Transport that plays through a list of track lengths and works out its position from a
 * clock the tests move by hand. Time passes only when a test adds to that clock, and moving on at
 * the end of a track takes a call to tick. The tests cover pausing, going back and forth, late
 * ticks, limits on seeking, and lists with nothing to play.
 */
#include "transport.h"

#include <gtest/gtest.h>

#include <ostream>

namespace velmora::standin {
namespace {

struct ManualClock {
    double now = 100.0;
    // The returned function reads now through this, so the object must outlive the transport using
    // it and must not move.
    Transport::Clock clock() {
        return [this] { return now; };
    }
};

// The clock is declared before the transport that reads it. The three tracks last 30, 40 and 50
// seconds.
class TransportTest : public ::testing::Test {
protected:
    ManualClock time;
    Transport transport{{30, 40, 50}, time.clock()};
};

TEST_F(TransportTest, PositionAdvancesOnlyWhilePlaying) {
    time.now += 5;
    EXPECT_EQ(transport.position(), 0);
    transport.play();
    time.now += 2.5;
    EXPECT_DOUBLE_EQ(transport.position(), 2.5);
    transport.pause();
    time.now += 10;
    EXPECT_DOUBLE_EQ(transport.position(), 2.5);
    transport.togglePlayPause();
    time.now += 1;
    EXPECT_DOUBLE_EQ(transport.position(), 3.5);
}

struct PreviousCase {
    std::size_t start;
    double played;
    std::size_t expectedIndex;
};

void PrintTo(const PreviousCase& c, std::ostream* os) {
    *os << "track " << c.start << " after " << c.played << " s";
}

class PreviousTest : public ::testing::TestWithParam<PreviousCase> {};

TEST_P(PreviousTest, RestartsLateAndGoesBackEarly) {
    ManualClock time;
    Transport transport({30, 40, 50}, time.clock());
    transport.select(GetParam().start);
    transport.play();
    time.now += GetParam().played;
    // Taken after select and play, so a difference afterwards is due to previous alone. It has to
    // change even when the same track restarts and the index cannot show it.
    const auto before = transport.generation();
    transport.previous();
    EXPECT_EQ(transport.index(), GetParam().expectedIndex);
    EXPECT_EQ(transport.position(), 0);
    EXPECT_TRUE(transport.playing());
    EXPECT_NE(transport.generation(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviousTest,
                         ::testing::Values(PreviousCase{1, 3.5, 1},  // more than 3 s: the same track again
                                           PreviousCase{1, 3.0, 0},  // exactly 3 s still goes back
                                           PreviousCase{1, 0.5, 0},  //
                                           PreviousCase{0, 1.0, 2},  // before the first: the last
                                           PreviousCase{2, 10.0, 2}));

TEST_F(TransportTest, NextLoopsFromTheLastToTheFirst) {
    transport.select(2);
    transport.next();
    EXPECT_EQ(transport.index(), 0u);
    // Moving to another track does not start playback that was not running.
    EXPECT_FALSE(transport.playing());
}

TEST_F(TransportTest, TickCarriesTheOvershootIntoTheFollowingTracks) {
    transport.play();
    time.now += 29.9;
    EXPECT_FALSE(transport.tick());
    time.now += 0.6;  // 0.5 s into the second track
    EXPECT_TRUE(transport.tick());
    EXPECT_EQ(transport.index(), 1u);
    EXPECT_NEAR(transport.position(), 0.5, 1e-9);
    // From 0.5 s into the second track this makes 91.5 s; less 40 and 50, 1.5 s remain in the
    // first. One call covers both changes.
    time.now += 40 + 50 + 1;  // a very late tick skips the third and wraps to the first
    EXPECT_TRUE(transport.tick());
    EXPECT_EQ(transport.index(), 0u);
    EXPECT_NEAR(transport.position(), 1.5, 1e-9);
}

TEST_F(TransportTest, SeekAndStopStayInsideTheTrack) {
    // Seeking clamps to the track: 99 becomes its length of 30, and -4 becomes 0.
    transport.seek(99);
    EXPECT_EQ(transport.position(), 30);
    transport.seek(-4);
    EXPECT_EQ(transport.position(), 0);
    transport.play();
    time.now += 7;
    transport.stop();
    EXPECT_FALSE(transport.playing());
    EXPECT_EQ(transport.position(), 0);
    transport.select(7);  // out of range: ignored
    EXPECT_EQ(transport.index(), 0u);
}

TEST(TransportEdgeTest, EmptyLibraryAndEmptyTracksNeverHang) {
    ManualClock time;
    Transport empty({}, time.clock());
    empty.play();
    empty.next();
    empty.previous();
    EXPECT_FALSE(empty.playing());
    EXPECT_FALSE(empty.tick());

    // Tracks of length 0 use up no time, so carrying the overshoot from track to track would go
    // round forever without an end of its own. The tick must return, report a change and leave the
    // position at 0.
    Transport silent({0, 0}, time.clock());
    silent.play();
    time.now += 1;
    EXPECT_TRUE(silent.tick());
    EXPECT_EQ(silent.position(), 0);
}

}  // namespace
}  // namespace velmora::standin
