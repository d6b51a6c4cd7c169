#include "app/run.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../device/fake_hidapi.h"
#include "app/output_mask.h"

namespace {

using Calls = std::vector<std::string>;
using Report = std::vector<unsigned char>;

const Calls COUNT_ONLY = {"hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit"};

class Run : public ::testing::Test {
protected:
    void SetUp() override { reset_fake_hidapi(); }

    void TearDown() override
    {
        EXPECT_EQ(fake_hidapi.live_lists, 0);
        EXPECT_EQ(fake_hidapi.live_handles, 0);
    }

    // Runs the tool with these arguments after the program name; expects
    // exit status 0 and nothing printed.
    static void run_with(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "setoutputs");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(static_cast<int>(arguments.size()), argv.data()), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }

    static Report report_of(OutputMask mask)
    {
        Report report(10, 0);
        for (int i = 0; i < 8; ++i)
            report[1 + i] = static_cast<unsigned char>(mask >> (8 * i));
        return report;
    }
};

TEST_F(Run, WithoutArgumentOnlyCounts)
{
    fake_hidapi.controllers = 2;
    run_with({});
    EXPECT_EQ(fake_hidapi.calls, COUNT_ONLY);
}

TEST_F(Run, WithoutControllerOnlyCounts)
{
    run_with({"1020"});
    EXPECT_EQ(fake_hidapi.calls, COUNT_ONLY);
}

TEST_F(Run, TwoControllersGetTheSameReportInEnumerationOrder)
{
    fake_hidapi.controllers = 2;
    run_with({"1020"});
    EXPECT_EQ(fake_hidapi.writes, (std::vector<Report>{report_of(0x10004), report_of(0x10004)}));
    EXPECT_EQ(fake_hidapi.written_paths, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
    // The power-saving step runs once, after the count and before any open.
    const Calls& calls = fake_hidapi.calls;
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 5),
              (Calls{"hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit",
                     "disable_usb_power_saving"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "disable_usb_power_saving"), 1);
}

TEST_F(Run, StateStringsGiveTheirMask)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        OutputMask mask;
    };
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte)
        every_byte.push_back(static_cast<char>(byte));
    // "300" and then a mebibyte of bytes that are no digits.
    std::string large(1 << 20, '\0');
    std::mt19937 random(2026);
    for (char& c : large)
        c = static_cast<char>(0x80 + random() % 0x80);
    large.replace(0, 3, "300");

    const Case cases[] = {
        {"empty state string", {""}, 0},
        {"further arguments ignored", {"1020", "3333", "1"}, 0x10004},
        {"every byte value but NUL", {every_byte}, 0},  // bytes 1..32 are no digits
        {"1 MiB state string", {large}, 0x10001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fake_hidapi();
        fake_hidapi.controllers = 1;
        run_with(c.arguments);
        EXPECT_EQ(fake_hidapi.writes, std::vector<Report>{report_of(c.mask)});
    }
}

TEST_F(Run, UnpluggedOrFailingControllersAreSkipped)
{
    fake_hidapi.enumerations = {3, 3, 3, 2};  // the third is gone by its turn
    fake_hidapi.failing_paths = {fake_controller_path(0)};
    run_with({"3"});
    EXPECT_EQ(fake_hidapi.written_paths, std::vector<std::string>{"/dev/hidraw1"});
}

TEST_F(Run, EachHidapiCallFailingInTurn)
{
    // A clean run with two controllers numbers the calls.
    fake_hidapi.controllers = 2;
    run_with({"1020"});
    const Calls nominal = fake_hidapi.calls;
    ASSERT_EQ(std::count(nominal.begin(), nominal.end(), "hid_init"), 3);

    for (std::size_t failing = 0; failing < nominal.size(); ++failing) {
        const std::string& call = nominal[failing];
        if (call.rfind("hid_", 0) != 0)
            continue;
        SCOPED_TRACE("call " + std::to_string(failing) + ", " + call + ", fails");
        reset_fake_hidapi();
        fake_hidapi.controllers = 2;
        fake_hidapi.failing_call = static_cast<int>(failing);
        run_with({"1020"});  // exit status 0, nothing printed
        EXPECT_EQ(fake_hidapi.live_lists, 0);
        EXPECT_EQ(fake_hidapi.live_handles, 0);

        // Which part of the run the call belongs to: the count, or the
        // controller the next hid_init starts.
        const auto segment = std::count(nominal.begin(), nominal.begin() + failing + 1, "hid_init") - 1;
        std::vector<std::string> written = {"/dev/hidraw0", "/dev/hidraw1"};
        const bool finds_nothing = call.rfind("hid_enumerate", 0) == 0 || call.rfind("hid_open_path", 0) == 0;
        if (finds_nothing && segment == 0)
            written.clear();  // no controller counted: nothing more happens
        else if (finds_nothing)
            written.erase(written.begin() + (segment - 1));
        EXPECT_EQ(fake_hidapi.written_paths, written);
        for (const Report& report : fake_hidapi.writes)
            EXPECT_EQ(report, report_of(0x10004));
    }
}

} // namespace
