#include "app/output_mask.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* name;
    std::string state;
    OutputMask mask;
};

TEST(OutputMask, FromStateStringWithIdentityMap)
{
    const MaskCase cases[] = {
        {"empty", "", 0},
        {"one", "1", 0x10000},
        {"two", "2", 0x1},
        {"1020", "1020", 0x10004},
        {"channel 19 both signals", std::string(18, '0') + "300", 0x4000400000000},
        {"forty 3s", std::string(40, '3'), 0xFFFFFFFFFFFFFFFF},
        {"33rd character ignored", std::string(32, '0') + "3", 0},
        {"output 16 and 17 straddle the words", std::string(15, '0') + "33", 0x0001000180008000},
        {"output 32", std::string(31, '0') + "3", 0x8000800000000000},
        {"letters, space, sign count as 0", "a -+.x", 0},
        {"9 is signal 1 only", "9", 0x10000},
        {"4 and 8 are nothing", "48", 0},
        {"5 6 7", "567", 0x10000 | 0x2 | 0x4 | 0x40000},
        {"high bytes count as 0", "\x80\xff\xb3", 0},
    };
    OutputMap map;
    reset_output_map(map);
    for (const MaskCase& c : cases)
        EXPECT_EQ(build_output_mask(c.state, map), c.mask) << c.name;
}

TEST(OutputMask, ChannelsSharingAnOutputAreOred)
{
    OutputMap map;
    reset_output_map(map);
    map[0] = 4;
    map[1] = 4;
    EXPECT_EQ(build_output_mask("12", map), 0x100010u);
    EXPECT_EQ(build_output_mask("10", map), 0x100000u);
}

} // namespace
