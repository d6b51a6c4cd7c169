// Sources of one universe: told apart, merged by priority and highest level,
// let go when silent or terminated, late frames dropped.
#include "serve/dmx/dmx_sources.h"

#include <gtest/gtest.h>

namespace {

// A default time point; only the offsets added to it matter.
const DmxClock::time_point START{};

// Slots fill the start of the packet's fixed array, and slot_count records how many were given.
DmxPacket frame(const std::string& cid, int priority, std::uint8_t sequence, std::vector<std::uint8_t> slots)
{
    DmxPacket packet;
    packet.kind = DmxPacketKind::levels;
    packet.cid = cid;
    packet.priority = priority;
    packet.sequence = sequence;
    packet.slot_count = static_cast<int>(slots.size());
    std::copy(slots.begin(), slots.end(), packet.slots.begin());
    return packet;
}

// Merges into a zeroed buffer and returns the first count levels, so a slot no source sets reads
// as 0.
std::vector<int> merged(const DmxSources& sources, int count)
{
    std::array<std::uint8_t, DMX_SLOTS> levels{};
    merge_dmx_sources(sources, levels);
    return std::vector<int>(levels.begin(), levels.begin() + count);
}

TEST(DmxSources, HighestPriorityWinsAndEqualOnesTakeTheHighestLevel)
{
    DmxSources sources;
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 1, {255, 0, 0}), "10.0.0.1:5568", START),
              DmxTaken::new_source);
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("b", 100, 1, {0, 200, 0}), "10.0.0.2:5568", START),
              DmxTaken::new_source);
    // Both at priority 100: each slot takes the higher level, 255 from a and 200 from b.
    EXPECT_EQ(merged(sources, 3), (std::vector<int>{255, 200, 0}));
    // Art-Net counts as 100: it joins the merge.
    DmxPacket artnet = frame("", 100, 0, {0, 0, 130});
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::artnet, artnet, "10.0.0.3:6454", START), DmxTaken::new_source);
    EXPECT_EQ(merged(sources, 3), (std::vector<int>{255, 200, 130}));
    // A higher priority alone decides, even its zeros.
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("c", 150, 1, {0, 0, 0, 9}), "10.0.0.4:5568", START),
              DmxTaken::new_source);
    // With c at 150, the three sources at 100 drop out of the merge entirely.
    EXPECT_EQ(merged(sources, 4), (std::vector<int>{0, 0, 0, 9}));
    // Once it ends its stream, the others are back.
    DmxPacket end = frame("c", 150, 2, {});
    end.terminated = true;
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, end, "10.0.0.4:5568", START), DmxTaken::terminated);
    EXPECT_EQ(merged(sources, 3), (std::vector<int>{255, 200, 130}));
    // The terminated frame removed c, leaving a, b and the Art-Net source.
    EXPECT_EQ(sources.size(), 3u);
}

TEST(DmxSources, LateFramesAreDroppedAndArtNetZeroNumbersNone)
{
    DmxSources sources;
    take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 50, {255}), "x", START);
    // 45 is 5 behind the last sequence 50, so it is refused and 255 stays.
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 45, {0}), "x", START),
              DmxTaken::out_of_sequence);
    EXPECT_EQ(merged(sources, 1), (std::vector<int>{255}));
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 51, {0}), "x", START), DmxTaken::frame);
    EXPECT_EQ(merged(sources, 1), (std::vector<int>{0}));
    // A sender that restarts far behind is taken again.
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 0, {7}), "x", START), DmxTaken::frame);

    take_dmx_frame(sources, DmxProtocol::artnet, frame("", 100, 0, {1}), "y", START);
    // Sequence 0 twice in a row is taken both times.
    EXPECT_EQ(take_dmx_frame(sources, DmxProtocol::artnet, frame("", 100, 0, {2}), "y", START), DmxTaken::frame);
}

TEST(DmxSources, SilentSourcesGoAfterTwoAndAHalfSeconds)
{
    DmxSources sources;
    take_dmx_frame(sources, DmxProtocol::sacn, frame("a", 100, 1, {255}), "x", START);
    take_dmx_frame(sources, DmxProtocol::sacn, frame("b", 100, 1, {255}), "y", START + std::chrono::seconds(1));
    EXPECT_TRUE(drop_silent_dmx_sources(sources, START + std::chrono::milliseconds(2499)).empty());
    // At 2500 ms, a has been silent 2.5 s and is returned; b, heard at 1 s, lasts until 3500 ms.
    const DmxSources gone = drop_silent_dmx_sources(sources, START + std::chrono::milliseconds(2500));
    ASSERT_EQ(gone.size(), 1u);
    // The key joins the protocol and the sender id with a space.
    EXPECT_EQ(gone[0].key, "sacn a");
    EXPECT_EQ(drop_silent_dmx_sources(sources, START + std::chrono::milliseconds(3500)).size(), 1u);
    std::array<std::uint8_t, DMX_SLOTS> levels{};
    // With no sources left, the merge returns false.
    EXPECT_FALSE(merge_dmx_sources(sources, levels));
}

TEST(DmxSources, FloodOfSendersTakesNoMoreRoomAndRateIsCounted)
{
    DmxSources sources;
    for (int i = 0; i < 100; ++i)
        take_dmx_frame(sources, DmxProtocol::sacn, frame(std::to_string(i), 100, 1, {1}), "x", START);
    // The 100 distinct senders stop adding entries once MAX_DMX_SOURCES are held.
    EXPECT_EQ(sources.size(), MAX_DMX_SOURCES);
    for (int i = 1; i <= 40; ++i)
        take_dmx_frame(sources, DmxProtocol::sacn, frame("0", 100, static_cast<std::uint8_t>(1 + i), {1}), "x",
                       START + std::chrono::milliseconds(25 * i));
    // Sender 0 was taken first, so it sits at index 0; 40 frames 25 ms apart give about 40 per
    // second.
    EXPECT_NEAR(sources[0].frames_per_second, 40, 1);
}

} // namespace
