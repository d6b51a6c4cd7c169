// MameOutputs.txt: what each game drives, and every fault, each told with
// its line and leaving the rest of the map in use.
#include "serve/mame/mame_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Faults : MameMapObserver {
    void fault(MameMapLineNumber line, MameMapFault fault, std::string_view text) override
    {
        seen.push_back({line, fault, std::string(text)});
    }
    struct Seen {
        MameMapLineNumber line;
        MameMapFault fault;
        std::string text;
    };
    std::vector<Seen> seen;
};

std::string targets_of(const MameBindings& bindings, const std::string& name)
{
    const auto found = bindings.find(name);
    if (found == bindings.end())
        return "(none)";
    std::string text;
    for (const MameTarget& target : found->second) {
        if (!text.empty())
            text.push_back(' ');
        text.append(std::to_string(target.output));
        if (target.signals != 3)
            text.append(1, '.').append(std::to_string(target.signals));
        if (!target.controller.empty())
            text.append(1, '@').append(target.controller);
    }
    return text;
}

TEST(MameMap, EachGameGetsItsOwnLinesAndEveryGamesForTheRest)
{
    const std::string text = "# lamps of every game\r\n"
                             "[*]\r\n"
                             "led0 1.1\r\n"
                             "led1 1.2   # a comment after a line\r\n"
                             "start1 9\n"
                             "\n"
                             "[pacman]\n"
                             "start1 3          # an output alone: both signals\n"
                             "start1 4.1\n"
                             "coin_counter0 4.2 @VOC1\n"
                             "  [ pong ]  \n"
                             "led0 32.2\n";
    MameMap map;
    Faults faults;
    read_mame_map(text, map, &faults);
    EXPECT_TRUE(faults.seen.empty());
    ASSERT_EQ(map.entries.size(), 7u);
    EXPECT_EQ(map.entries[5].line, 10u);

    const MameBindings pacman = mame_bindings_for(map, "pacman");
    EXPECT_EQ(targets_of(pacman, "led0"), "1.1");
    EXPECT_EQ(targets_of(pacman, "led1"), "1.2");
    EXPECT_EQ(targets_of(pacman, "start1"), "3 4.1");  // the game's lines replace every game's
    EXPECT_EQ(targets_of(pacman, "coin_counter0"), "4.2@VOC1");

    const MameBindings pong = mame_bindings_for(map, "pong");
    EXPECT_EQ(targets_of(pong, "led0"), "32.2");
    EXPECT_EQ(targets_of(pong, "start1"), "9");
    EXPECT_EQ(targets_of(pong, "coin_counter0"), "(none)");
    // An exact ROM name: pongd is not pong.
    EXPECT_EQ(targets_of(mame_bindings_for(map, "pongd"), "led0"), "1.1");
}

TEST(MameMap, EveryFaultIsToldWithItsLineAndDrivesNothing)
{
    struct Case {
        const char* name;
        std::string text;   // read after "[*]\nkept 1\n"
        MameMapFault fault;
    };
    const Case cases[] = {
        {"output 0", "a 0.1", MameMapFault::bad_output},
        {"output 33", "a 33", MameMapFault::bad_output},
        {"output 100", "a 100.2", MameMapFault::bad_output},
        {"signal 3", "a 3.3", MameMapFault::bad_signal},
        {"signal 0", "a 3.0", MameMapFault::bad_signal},
        {"no signal after the dot", "a 3.", MameMapFault::bad_signal},
        {"a signal that is no number", "a 3.x", MameMapFault::bad_text},
        {"an output that is no number", "a x", MameMapFault::bad_text},
        {"a sign", "a +3", MameMapFault::bad_text},
        {"a name alone", "a", MameMapFault::bad_text},
        {"more text", "a 3 @VOC1 more", MameMapFault::bad_text},
        {"a controller without @", "a 3 VOC1", MameMapFault::bad_text},
        {"@ alone", "a 3 @", MameMapFault::bad_text},
        {"the same signal twice", "kept 1.2", MameMapFault::duplicate},
        {"a section with no name", "[ ]\nb 2", MameMapFault::empty_section},
        {"a section with spaces", "[pac man]", MameMapFault::bad_section},
        {"no closing bracket", "[pacman", MameMapFault::bad_section},
    };
    for (const Case& c : cases) {
        MameMap map;
        Faults faults;
        read_mame_map("[*]\nkept 1\n" + c.text + "\n", map, &faults);
        ASSERT_FALSE(faults.seen.empty()) << c.name;
        EXPECT_EQ(faults.seen[0].line, 3u) << c.name;
        EXPECT_EQ(faults.seen[0].fault, c.fault) << c.name;
        ASSERT_EQ(map.entries.size(), 1u) << c.name;  // the rest of the map is used
        EXPECT_EQ(map.entries[0].name, "kept") << c.name;
    }
}

TEST(MameMap, LinesOutsideASectionDriveNothing)
{
    MameMap map;
    Faults faults;
    read_mame_map("led0 1\n[]\nled1 2\n[pong]\nled2 3\nled2 3 @VOC1\n", map, &faults);
    ASSERT_EQ(faults.seen.size(), 3u);
    EXPECT_EQ(faults.seen[0].fault, MameMapFault::outside_section);
    EXPECT_EQ(faults.seen[0].text, "led0 1");
    EXPECT_EQ(faults.seen[1].fault, MameMapFault::empty_section);
    EXPECT_EQ(faults.seen[2].fault, MameMapFault::outside_section);  // after the faulty section
    EXPECT_EQ(faults.seen[2].line, 3u);
    // Another controller's signal is not the same signal twice.
    EXPECT_EQ(targets_of(mame_bindings_for(map, "pong"), "led2"), "3 3@VOC1");
}

} // namespace
