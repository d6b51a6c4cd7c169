// MAME's records from a stream cut anywhere: each record whole, once, in
// order; whatever is not a record skipped without ending the stream.
#include "serve/mame/mame_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string shown(const MameRecord& record)
{
    switch (record.kind) {
    case MameRecordKind::game_started: return "start " + record.name;
    case MameRecordKind::game_stopped: return "stop";
    case MameRecordKind::paused: return "pause " + std::to_string(record.value);
    case MameRecordKind::output: return record.name + "=" + std::to_string(record.value);
    case MameRecordKind::skipped: return "skipped";
    }
    return "?";
}

TEST(MameRecords, EachKindAndEachThingSkipped)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"mame_start = pacman", "start pacman"},
        {"mame_start = ___empty", "start ___empty"},
        {"mame_stop = 1", "stop"},
        {"pause = 1", "pause 1"},
        {"pause = 0", "pause 0"},
        {"led0 = 1", "led0=1"},
        {"lamp12=0", "lamp12=0"},
        {"digit3 = -7", "digit3=-7"},
        {"big = 9223372036854775807", "big=9223372036854775807"},
        {"small = -9223372036854775808", "small=-9223372036854775808"},
        {"over = 9223372036854775808", "skipped"},
        {"led0 = on", "skipped"},
        {"led0 = 1.5", "skipped"},
        {"led0 =", "skipped"},
        {"= 1", "skipped"},
        {"led0 1", "skipped"},
        {"two words = 1", "skipped"},
        {"mame_start = ", "skipped"},
        {"led0 = - 1", "skipped"},
        {"\x01\xff = 1", "skipped"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(parse_mame_record(c.text)), c.expected) << c.text;
}

// The same stream in every split: CR, LF and CR LF end records, an empty
// line is none, an overlong record is one skipped, and a record cut off at
// the end waits.
TEST(MameRecords, AStreamCutAnywhereGivesTheSameRecords)
{
    const std::string stream = "mame_start = pong\rled0 = 1\nled1 = 2\r\n\r\n" + std::string(2000, 'x') +
                               "\rgarbage\nled0 = 0\r\npause = 1\rmame_stop = 1\r" + "led9 = 5";
    const std::vector<std::string> expected = {"start pong", "led0=1", "led1=2", "skipped", "skipped",
                                               "led0=0",     "pause 1", "stop"};
    for (std::size_t piece = 1; piece <= stream.size(); piece += piece < 16 ? 1 : 97) {
        MameRecordReader reader;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            read_mame_records(reader, std::string_view(stream).substr(at, piece),
                              [&](const MameRecord& record) { got.push_back(shown(record)); });
        EXPECT_EQ(got, expected) << "read " << piece << " bytes at a time";
        EXPECT_EQ(reader.record, "led9 = 5");
    }
    // A record of exactly the limit is taken; one byte more is not.
    for (const std::size_t length : {MAX_MAME_RECORD, MAX_MAME_RECORD + 1}) {
        MameRecordReader reader;
        std::vector<std::string> got;
        const std::string record = std::string(length - 4, 'n') + " = 1";
        read_mame_records(reader, record + "\n", [&](const MameRecord& r) { got.push_back(shown(r)); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0] == "skipped", length > MAX_MAME_RECORD) << length;
    }
}

} // namespace
