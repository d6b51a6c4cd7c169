#include "check/check.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../device/fake_hidapi.h"
#include "../host/memory_registry.h"
#include "../temporary_folder.h"
#include "app/mapping_file.h"
#include "app/output_mask.h"
#include "device/device_link.h"

namespace {

std::string printed_by(const std::function<void(std::FILE*)>& print)
{
    ::testing::internal::CaptureStdout();
    print(stdout);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(CheckControllers, ExitStatusSaysWhetherEveryControllerCanBeOpened)
{
    // Files stand in for the controllers' device paths, which the system
    // itself is asked about on Windows.
    TemporaryFolder folder("setoutputs-controllers-");
    const std::vector<std::string> paths = {(folder.path() / "controller0").string(),
                                            (folder.path() / "controller1").string()};
    for (const std::string& path : paths)
        std::ofstream{path};
    struct Case {
        const char* name;
        int controllers;
        std::set<std::string> failing_paths;
        int status;
    };
    const Case cases[] = {
        {"none", 0, {}, CHECK_NO_CONTROLLER},
        {"two, both open", 2, {}, CHECK_ALL_CONTROLLERS_USABLE},
        {"two, the second refuses", 2, {paths[1]}, CHECK_CONTROLLER_NOT_USABLE},
    };
    for (const Case& c : cases) {
        reset_fake_hidapi();
        fake_hidapi.controllers = c.controllers;
        fake_hidapi.paths = paths;
        fake_hidapi.failing_paths = c.failing_paths;
        int status = -1;
        const std::string printed = printed_by([&](std::FILE* out) { status = print_controllers(out); });
        EXPECT_EQ(status, c.status) << c.name;
        for (int index = 0; index < c.controllers; ++index) {
            EXPECT_TRUE(contains(printed, "controller " + std::to_string(index) + ": " + paths[index]))
                << c.name << "\n" << printed;
        }
        EXPECT_EQ(contains(printed, "can be opened for writing: no (the stand-in's failure)"),
                  !c.failing_paths.empty())
            << c.name << "\n" << printed;
        EXPECT_TRUE(fake_hidapi.writes.empty()) << c.name;
        EXPECT_EQ(fake_hidapi.live_handles, 0) << c.name;
        EXPECT_EQ(fake_hidapi.live_lists, 0) << c.name;
        EXPECT_FALSE(hid_library_state.initialised) << c.name;
    }
}

// The HID library's own failure is told as such, not as a missing controller.
TEST(CheckControllers, LibraryFailureIsNotBlamedOnTheCable)
{
    struct Case {
        const char* name;
        std::deque<int> init_results;
        int failing_call;
        const char* said;
        int status;
    };
    const Case cases[] = {
        {"hid_init fails", {-1}, -1, "the HID library failed to look for them (hid_init failed: the stand-in's failure)",
         CHECK_CONTROLLER_NOT_USABLE},
        {"the enumeration fails", {}, 1,
         "the HID library failed to look for them (hid_enumerate failed: the stand-in's failure)",
         CHECK_CONTROLLER_NOT_USABLE},
        {"none found", {}, -1, "None found. Check the cable", CHECK_NO_CONTROLLER},
    };
    for (const Case& c : cases) {
        reset_fake_hidapi();
        fake_hidapi.init_results = c.init_results;
        fake_hidapi.failing_call = c.failing_call;
        int status = -1;
        const std::string printed = printed_by([&](std::FILE* out) { status = print_controllers(out); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(contains(printed, c.said)) << c.name << "\n" << printed;
        EXPECT_EQ(contains(printed, "cable"), c.status == CHECK_NO_CONTROLLER) << c.name << "\n" << printed;
        EXPECT_EQ(fake_hidapi.live_lists, 0) << c.name;
    }
}

TEST(CheckState, MaskReportAndSignals)
{
    OutputMap map;
    reset_output_map(map);
    map[1] = 4;  // input channel 2 drives output 5
    const std::string printed = printed_by([&](std::FILE* out) { print_state("12", map, out); });
    EXPECT_TRUE(contains(printed, "mask:   0x0000000000010010\n")) << printed;
    EXPECT_TRUE(contains(printed, "report: 00 10 00 01 00 00 00 00 00 00\n")) << printed;
    EXPECT_TRUE(contains(printed, "output 1: signal 1\n")) << printed;
    EXPECT_TRUE(contains(printed, "output 5: signal 2\n")) << printed;
    EXPECT_FALSE(contains(printed, "output 2:")) << printed;

    const std::string all_on = printed_by([&](std::FILE* out) { print_state(std::string(40, '3').c_str(), map, out); });
    EXPECT_TRUE(contains(all_on, "characters after the 32nd are ignored")) << all_on;
    EXPECT_TRUE(contains(all_on, "output 5: signal 1 and signal 2\n")) << all_on;
    EXPECT_FALSE(contains(all_on, "output 2:")) << all_on;  // no channel drives it
}

class CheckMappingFile : public ::testing::Test {
protected:

    std::string check(const std::string& content, OutputMap& map) const
    {
        std::ofstream(path_, std::ios::binary) << content;
        reset_output_map(map);
        return printed_by([&](std::FILE* out) { print_mapping_file(path_.native(), map, out); });
    }

    TemporaryFolder folder_{"setoutputs-check-"};
    const std::filesystem::path path_ = folder_.path() / "OutputsMapping.txt";
};

TEST_F(CheckMappingFile, EachTrapOnTheLineWhereItsRecordStarts)
{
    const std::string content = "\xEF\xBB\xBF" "1 2\r\n"  // 1: byte-order mark
                                "3 17\r\n"                // 2: overridden by line 7
                                "56\r\n"                  // 3: runs on into line 4
                                "7 9\r\n"
                                "08 5\r\n"                // 5: octal stops at 8
                                "33 1\r\n"                // 6
                                "3 5\r\n"                 // 7
                                "0000000000000006 9\n"    // 8: field 1 too long; "9\n3" follows on
                                "3 4\n"
                                "\x1A" "5 6\n";           // 10
    OutputMap map;
    const std::string printed = check(content, map);

    std::vector<int> lines;
    for (const std::string& line : lines_starting(printed, "line "))
        lines.push_back(std::stoi(line.substr(5)));
    EXPECT_EQ(lines, (std::vector<int>{1, 1, 2, 3, 5, 6, 8, 8, 10})) << printed;
    EXPECT_TRUE(contains(printed, "byte-order mark")) << printed;
    EXPECT_TRUE(contains(printed, "line 2: input channel 3 -> output 17 is overridden by line 7")) << printed;
    EXPECT_TRUE(contains(printed, "line 3: no space on this line")) << printed;
    EXPECT_TRUE(contains(printed, "line 5: ignored: input channel '08' reads as 0, outside 1..32")) << printed;
    EXPECT_TRUE(contains(printed, "line 6: ignored: input channel 33, outside 1..32")) << printed;
    EXPECT_TRUE(contains(printed, "longer than 15 characters")) << printed;
    EXPECT_TRUE(contains(printed, "line 10: a byte 0x1A ends the file here")) << printed;

    // The routes printed are the map setoutputs builds from the same bytes.
    EXPECT_TRUE(contains(printed, "    input channel 3 -> output 5\n")) << printed;
    EXPECT_TRUE(contains(printed, "    input channel 9 -> output 4\n")) << printed;
    EXPECT_EQ(lines_starting(printed, "    input channel ").size(), 2u) << printed;
    OutputMap expected;
    reset_output_map(expected);
    apply_mapping_text(content, expected);
    EXPECT_EQ(map, expected);
}

TEST_F(CheckMappingFile, PlainFileHasNoLineNotes)
{
    OutputMap map;
    const std::string printed = check("3 17\n4 0x11\n", map);
    EXPECT_TRUE(lines_starting(printed, "line ").empty()) << printed;
    EXPECT_TRUE(contains(printed, "Outputs no channel drives (always off): 3 4\n")) << printed;
}

TEST_F(CheckMappingFile, MissingOrNotARegularFile)
{
    OutputMap map;
    reset_output_map(map);
    const std::string missing = printed_by([&](std::FILE* out) { print_mapping_file(path_.native(), map, out); });
    EXPECT_TRUE(contains(missing, "Not there")) << missing;
    std::filesystem::create_directory(path_);
    const std::string directory = printed_by([&](std::FILE* out) { print_mapping_file(path_.native(), map, out); });
    EXPECT_TRUE(contains(directory, "not a regular file")) << directory;
    OutputMap identity;
    reset_output_map(identity);
    EXPECT_EQ(map, identity);
}

TEST_F(CheckMappingFile, PathLongerThanTheSystemTakes)
{
    OutputMap map;
    reset_output_map(map);
    // One name of 300 characters: past what every file system here takes.
    const std::filesystem::path long_path = folder_.path() / std::string(300, 'a') / "OutputsMapping.txt";
    if (look_up_file(long_path.native()) == FileLookup::missing)
        GTEST_SKIP() << "this system takes paths this long (Wine does), so \"Not there\" is true";
    const std::string printed = printed_by([&](std::FILE* out) { print_mapping_file(long_path.native(), map, out); });
    EXPECT_TRUE(contains(printed, "The path is longer than the system takes, so setoutputs reads no mapping file"))
        << printed;
    EXPECT_FALSE(contains(printed, "Not there")) << printed;
}

TEST_F(CheckMappingFile, LinkNamesTheFileToEdit)
{
    const std::filesystem::path target = folder_.path() / "etc" / "OutputsMapping.txt";
    std::filesystem::create_directory(folder_.path() / "etc");
    std::ofstream(target) << "3 17\n";
    std::error_code error;
    std::filesystem::create_symlink(target, path_, error);
    if (error)
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    OutputMap map;
    reset_output_map(map);
    const std::string printed = printed_by([&](std::FILE* out) { print_mapping_file(path_.native(), map, out); });
    EXPECT_TRUE(contains(printed, "Mapping file: " + path_.string() + "\n  ")) << printed;
    EXPECT_TRUE(contains(printed, "It is a link to " + std::filesystem::canonical(target).string() + ": edit that file"))
        << printed;
    EXPECT_EQ(map[2], 16);
}

const std::wstring CONTROLLER = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";

// The map of MAME's outputs, read by the server's own reader: each faulty
// line by its number, and what each game drives, its own lines in place of
// every game's for the names it lists.
TEST(CheckMameMap, FaultsByLineAndWhatEachGameDrives)
{
    TemporaryFolder folder("setoutputs-check-");
    const std::filesystem::path path = folder.path() / "MameOutputs.txt";
    std::ofstream(path, std::ios::binary) << "led9 1\r\n"            // 1: before any section
                                             "[*]\r\n"
                                             "led0 1.1\r\n"
                                             "led1 2\r\n"
                                             "[pacman]\n"
                                             "led0 3 @VOC1 # both\n"  // 6
                                             "led0 4.3\n"             // 7: signal 3
                                             "start1 33\n";           // 8
    const std::string printed = printed_by([&](std::FILE* out) { print_mame_map(path.native(), out); });
    const auto faults = lines_starting(printed, "  line ");
    ASSERT_EQ(faults.size(), 3u) << printed;
    EXPECT_TRUE(contains(faults[0], "line 1: a line outside any section")) << printed;
    EXPECT_TRUE(contains(faults[1], "line 7: a signal other than 1 or 2: led0 4.3")) << printed;
    EXPECT_TRUE(contains(faults[2], "line 8: an output outside 1 to 32: start1 33")) << printed;
    EXPECT_TRUE(contains(printed, "  In pacman:\n"
                                  "    led0 -> output 3 (both signals) of VOC1\n"
                                  "    led1 -> output 2 (both signals) of every controller\n"
                                  "  In every other game:\n"
                                  "    led0 -> output 1 signal 1 of every controller\n"))
        << printed;

    std::filesystem::remove(path);
    const std::string missing = printed_by([&](std::FILE* out) { print_mame_map(path.native(), out); });
    EXPECT_TRUE(contains(missing, "MAME's outputs drive nothing")) << missing;
}

// The map of DMX slots, read by the server's own reader: each faulty line by
// its number, and which slots drive which controller's signals.
TEST(CheckDmxMap, FaultsByLineAndEachControllersSlots)
{
    TemporaryFolder folder("setoutputs-check-");
    const std::filesystem::path path = folder.path() / "DmxOutputs.txt";
    std::ofstream(path, std::ios::binary) << "# controller first [slots]\r\n"
                                             "*     1\r\n"
                                             "VOC1  65\n"
                                             "VOC2  129 16   # outputs 1 to 8\n"
                                             "VOC1  300\n"      // 5: named twice
                                             "VOC3  510 8\n";   // 6: past slot 512
    const std::string printed = printed_by([&](std::FILE* out) { print_dmx_map(path.native(), out); });
    const auto faults = lines_starting(printed, "  line ");
    ASSERT_EQ(faults.size(), 2u) << printed;
    EXPECT_TRUE(contains(faults[0], "line 5: a controller named twice: VOC1  300")) << printed;
    EXPECT_TRUE(contains(faults[1], "line 6: slots past 512: VOC3  510 8")) << printed;
    EXPECT_TRUE(contains(printed, "    VOC1: slots 65 to 128 drive output 1 signal 1 to output 32 signal 2\n"
                                  "    VOC2: slots 129 to 144 drive output 1 signal 1 to output 8 signal 2\n"
                                  "    every other controller: slots 1 to 64 drive output 1 signal 1 to output 32 "
                                  "signal 2\n"))
        << printed;

    std::filesystem::remove(path);
    const std::string missing = printed_by([&](std::FILE* out) { print_dmx_map(path.native(), out); });
    EXPECT_TRUE(contains(missing, "every controller takes slots 1 to 64")) << missing;
    EXPECT_TRUE(contains(missing, "    every controller: slots 1 to 64 drive")) << missing;
}

// The output rules, read by the server's own reader: each faulty line by its
// number, or the rules the server would keep; whether it would take them.
TEST(CheckOutputRules, FaultsByLineOrTheRulesKept)
{
    TemporaryFolder folder("setoutputs-check-");
    const std::filesystem::path path = folder.path() / "OutputRules.txt";
    struct Case {
        const char* name;
        const char* text;  // none: no file
        bool named;
        bool taken;
        std::vector<std::string> faults;
        const char* said;
    };
    const Case cases[] = {
        {"a motor and a coil", "# motor\r\ninterlock 5.1 5.2 wait 500ms\r\nmax-on 7.1 2s @VOC1  # coil\n", false,
         true, {},
         "  Every report setoutputs-serve writes keeps these, whatever sent the state:\n"
         "    interlock 5.1,5.2 wait 500ms (line 2)\n"
         "    max-on 7.1 2s @VOC1 (line 3)\n"},
        {"faulty lines", "interlock 5.1\nmax-on 7.1 2s\nmax-on 7.1 1s\nmax-on 8 2\n", false, false,
         {"  line 1: an interlock needs two signals or more: interlock 5.1",
          "  line 3: a signal is under one max-on at most, for each controller: max-on 7.1 1s",
          "  line 4: a signal is OUTPUT.SIGNAL with an output 1 to 32 and a signal 1 or 2: max-on 8 2"},
         "  3 faulty lines: setoutputs-serve does not start with this file"},
        {"comments only", "# max-on 7.1 2s\n", false, true, {}, "  No rule: setoutputs-serve keeps none.\n"},
        {"no file beside", nullptr, false, true, {}, "Not there, or not a regular file that can be opened: "
                                                      "setoutputs-serve keeps no rules."},
        {"no file named", nullptr, true, false, {}, "setoutputs-serve --rules does not start with it."},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        if (c.text != nullptr)
            std::ofstream(path, std::ios::binary) << c.text;
        bool taken = !c.taken;
        const std::string printed =
            printed_by([&](std::FILE* out) { taken = print_output_rules(path.native(), c.named, out); });
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(lines_starting(printed, "  line "), c.faults) << c.name << "\n" << printed;
        EXPECT_TRUE(contains(printed, c.said)) << c.name << "\n" << printed;
    }
}

// Faulty rules say 1 where every controller could be opened.
TEST(CheckOutputRules, FaultyRulesGiveExitStatusOne)
{
    TemporaryFolder folder("setoutputs-check-");
    const std::string controller = (folder.path() / "controller0").string();
    std::ofstream{controller};
    const std::filesystem::path good = folder.path() / "good.txt";
    const std::filesystem::path faulty = folder.path() / "faulty.txt";
    std::ofstream(good) << "max-on 7.1 2s\n";
    std::ofstream(faulty) << "max-on 7.1\n";
    struct Case {
        std::string rules;
        int status;
    };
    const Case cases[] = {
        {good.string(), CHECK_ALL_CONTROLLERS_USABLE},
        {faulty.string(), CHECK_FAULTY_RULES},
        {(folder.path() / "none.txt").string(), CHECK_FAULTY_RULES},
    };
    for (const Case& c : cases) {
        reset_fake_hidapi();
        fake_hidapi.controllers = 1;
        fake_hidapi.paths = {controller};
        char* argv[] = {const_cast<char*>("setoutputs-check"), const_cast<char*>("--rules"),
                        const_cast<char*>(c.rules.c_str()), nullptr};
        int status = -1;
        const std::string printed = printed_by([&](std::FILE* out) { status = run_check(3, argv, out, stderr); });
        EXPECT_EQ(status, c.status) << c.rules << "\n" << printed;
    }
}

TEST(CheckPowerSaving, ValuesAndRightsOfEachInstanceWithoutWriting)
{
    MemoryRegistry registry;
    const std::wstring a = CONTROLLER + L"\\A\\Device Parameters";
    const std::wstring b = CONTROLLER + L"\\B\\Device Parameters";
    registry.set(a, L"SelectiveSuspendEnabled", REGISTRY_DWORD, {1, 0, 0, 0});
    registry.set(a, L"AllowIdleIrpInD3", REGISTRY_BINARY, {0});
    registry.key(a).deny_write = true;
    registry.set(b, L"DeviceSelectiveSuspended", REGISTRY_SZ, {'1', 0, 0, 0, 0, 0});
    registry.key(CONTROLLER + L"\\C");  // no settings key

    const std::string printed = printed_by([&](std::FILE* out) { print_power_saving(registry, out); });
    const std::string expected_a = "  instance A:\n"
                                   "    AllowIdleIrpInD3: REG_BINARY, 1 bytes, 0 (off)\n"
                                   "    DeviceSelectiveSuspended: absent\n"
                                   "    EnhancedPowerManagementEnabled: absent\n"
                                   "    SelectiveSuspendEnabled: REG_DWORD, 4 bytes, 1 (on: setoutputs switches it off)\n"
                                   "    setoutputs may change these values with your rights: no\n";
    EXPECT_TRUE(contains(printed, expected_a)) << printed;
    EXPECT_TRUE(contains(printed, "DeviceSelectiveSuspended: REG_SZ, 6 bytes: more than 4, setoutputs leaves it alone"))
        << printed;
    EXPECT_TRUE(contains(printed, "instance B:")) << printed;
    EXPECT_TRUE(contains(printed, "    setoutputs may change these values with your rights: yes\n")) << printed;
    EXPECT_TRUE(contains(printed, "  instance C:\n    no readable \"Device Parameters\" key")) << printed;
    EXPECT_EQ(lines_starting(printed, "  Run setoutputs once as administrator").size(), 1u) << printed;

    EXPECT_TRUE(registry.writes.empty());
    EXPECT_EQ(registry.open_handles, 0);
    EXPECT_EQ(registry.bad_handle_uses, 0);
}

TEST(CheckPowerSaving, NoInstanceRecorded)
{
    MemoryRegistry registry;
    const std::string printed = printed_by([&](std::FILE* out) { print_power_saving(registry, out); });
    EXPECT_TRUE(contains(printed, "No instance recorded")) << printed;
    EXPECT_FALSE(contains(printed, "administrator")) << printed;
}

TEST(CheckCommandLine, OptionsAndUsageErrors)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* on_out;  // empty: nothing on standard output
        const char* on_err;  // empty: nothing on standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: setoutputs-check [--mame-map FILE] [--dmx-map FILE] [--rules FILE] [STATE]", ""},
        {{"--version"}, 0, "setoutputs-check " SETOUTPUTS_VERSION "\n", ""},
        {{"-x"}, CHECK_USAGE_ERROR, "",
         "unknown option -x\nUsage: setoutputs-check [--mame-map FILE] [--dmx-map FILE] [--rules FILE] [STATE]"},
        {{"1", "--bogus"}, CHECK_USAGE_ERROR, "", "unknown option --bogus"},
        {{"--", "-1"}, CHECK_NO_CONTROLLER, "State '-1':", ""},
        {{"12", "34"}, CHECK_NO_CONTROLLER, "further arguments are ignored", ""},
        {{"--mame-map", "no-such-map.txt"}, CHECK_NO_CONTROLLER, "no-such-map.txt\n  Not there", ""},
        {{"--mame-map"}, CHECK_USAGE_ERROR, "", "--mame-map needs a file"},
        {{"--dmx-map", "no-such-dmx-map.txt"}, CHECK_NO_CONTROLLER, "no-such-dmx-map.txt\n  Not there", ""},
        {{"--dmx-map"}, CHECK_USAGE_ERROR, "", "--dmx-map needs a file"},
        {{"--rules", "no-such-rules.txt"}, CHECK_NO_CONTROLLER, "no-such-rules.txt\n  Not there", ""},
        {{"--rules"}, CHECK_USAGE_ERROR, "", "--rules needs a file"},
    };
    for (const Case& c : cases) {
        reset_fake_hidapi();
        std::vector<char*> argv = {const_cast<char*>("setoutputs-check")};
        for (const std::string& argument : c.arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int status = -1;
        ::testing::internal::CaptureStderr();
        const std::string out = printed_by([&](std::FILE* out_file) {
            status = run_check(static_cast<int>(argv.size() - 1), argv.data(), out_file, stderr);
        });
        std::fflush(stderr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string name = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(status, c.status) << name;
        EXPECT_EQ(out.empty(), *c.on_out == '\0') << name << ": " << out;
        EXPECT_TRUE(contains(out, c.on_out)) << name << ": " << out;
        EXPECT_EQ(err.empty(), *c.on_err == '\0') << name << ": " << err;
        EXPECT_TRUE(contains(err, c.on_err)) << name << ": " << err;
    }
}

} // namespace
