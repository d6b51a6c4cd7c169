// DmxOutputs.txt: each controller's slots, and every fault told with its line
// while the rest of the map is used.
#include "serve/dmx/dmx_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Faults : DmxMapObserver {
    void fault(std::uint64_t line, DmxMapFault fault, std::string_view text) override
    {
        seen.push_back(std::to_string(line) + " " + dmx_map_fault_text(fault) + ": " + std::string(text));
    }
    std::vector<std::string> seen;
};

std::string slots_of(const DmxMap& map, const std::string& name, const std::string& path)
{
    const DmxMapEntry* entry = dmx_entry_for(map, name, path);
    return entry == nullptr ? "none" : std::to_string(entry->first) + "+" + std::to_string(entry->count);
}

TEST(DmxMap, ControllersTakeTheirOwnLinesAndTheRestTheStar)
{
    DmxMap map;
    Faults faults;
    read_dmx_map("# controller   first slot   [slots]\r\n"
                 "*              1                      # every controller not named below\r\n"
                 "VOC1           65\n"
                 "\n"
                 "  VOC2\t129          16        # outputs 1 to 8 only\n"
                 "/dev/hidraw7   500\n",
                 map, &faults);
    EXPECT_TRUE(faults.seen.empty());
    EXPECT_EQ(slots_of(map, "VOC1", "/dev/hidraw1"), "65+64");
    EXPECT_EQ(slots_of(map, "VOC2", "/dev/hidraw2"), "129+16");
    EXPECT_EQ(slots_of(map, "OTHER", "/dev/hidraw3"), "1+64");
    // By path, and the default count stops at slot 512.
    EXPECT_EQ(slots_of(map, "NOSERIAL", "/dev/hidraw7"), "500+13");
    EXPECT_EQ(slots_of(default_dmx_map(), "ANY", "/dev/hidraw0"), "1+64");

    read_dmx_map("VOC1 1\n", map);
    EXPECT_EQ(slots_of(map, "OTHER", "x"), "none");
}

TEST(DmxMap, FaultyLinesAreToldWithTheirNumbersAndDriveNothing)
{
    DmxMap map;
    Faults faults;
    read_dmx_map("VOC1 1\n"
                 "VOC2\n"
                 "VOC3 0\n"
                 "VOC4 513\n"
                 "VOC5 1 65\n"
                 "VOC6 1 0\n"
                 "VOC7 500 16\n"
                 "VOC1 129   # again\n"
                 "VOC8 1x\n"
                 "VOC9 1 2 3\n"
                 "VOC10 99999999999999999999\n"
                 "VOC11 -1\n"
                 "VOC12 449 64\n",
                 map, &faults);
    EXPECT_EQ(faults.seen, (std::vector<std::string>{
                               "2 not CONTROLLER FIRST [COUNT]: VOC2",
                               "3 a first slot outside 1 to 512: VOC3 0",
                               "4 a first slot outside 1 to 512: VOC4 513",
                               "5 a slot count outside 1 to 64: VOC5 1 65",
                               "6 a slot count outside 1 to 64: VOC6 1 0",
                               "7 slots past 512: VOC7 500 16",
                               "8 a controller named twice: VOC1 129   # again",
                               "9 not CONTROLLER FIRST [COUNT]: VOC8 1x",
                               "10 not CONTROLLER FIRST [COUNT]: VOC9 1 2 3",
                               "11 a first slot outside 1 to 512: VOC10 99999999999999999999",
                               "12 not CONTROLLER FIRST [COUNT]: VOC11 -1",
                           }));
    ASSERT_EQ(map.entries.size(), 2u);
    EXPECT_EQ(slots_of(map, "VOC1", ""), "1+64");
    EXPECT_EQ(slots_of(map, "VOC12", ""), "449+64");
    EXPECT_EQ(slots_of(map, "VOC7", ""), "none");
}

TEST(DmxMap, SlotsGoToSignalsInOrder)
{
    EXPECT_EQ(dmx_slot_signal(0), signal1_bit(0));
    EXPECT_EQ(dmx_slot_signal(1), signal2_bit(0));
    EXPECT_EQ(dmx_slot_signal(2), signal1_bit(1));
    EXPECT_EQ(dmx_slot_signal(63), signal2_bit(31));
    EXPECT_EQ(dmx_slot_signal_text(3), "output 2 signal 2");
}

} // namespace
