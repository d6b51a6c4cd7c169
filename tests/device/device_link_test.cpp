#include "device/device_link.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_hidapi.h"

namespace {

using Calls = std::vector<std::string>;

class DeviceLink : public ::testing::Test {
protected:
    void SetUp() override { reset_fake_hidapi(); }

    // Nothing may be left behind by any sequence of the link's operations
    // that closes what it opened.
    void TearDown() override
    {
        EXPECT_EQ(fake_hidapi.live_lists, 0) << "enumeration list not freed";
        EXPECT_EQ(fake_hidapi.live_handles, 0) << "handle not closed";
    }

    // What the run does with each controller.
    static void write_to(std::int32_t index, OutputMask mask)
    {
        ControllerHandle handle = open_device_at(index);
        if (handle == nullptr)
            return;
        send_output_report(handle, OutputCommand{mask, 0});
        close_device(handle);
    }
};

TEST(OutputReport, ByteLayout)
{
    struct Case {
        OutputMask mask;
        std::uint8_t trailing;
        OutputReport report;
    };
    const Case cases[] = {
        {0x10004, 0, {0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFFFFFFFFFFFF, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {0x0123456789ABCDEF, 0x5A, {0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x5A}},
        {0, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make_output_report(OutputCommand{c.mask, c.trailing}), c.report) << std::hex << c.mask;
}

TEST_F(DeviceLink, TwoControllersCallSequence)
{
    fake_hidapi.controllers = 2;
    ASSERT_EQ(count_devices(), 2);
    write_to(0, 0x10004);
    write_to(1, 0x10004);

    const Calls expected = {
        "hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit",
        "hid_init", "hid_enumerate 0483:5750", "hid_open_path /dev/hidraw0", "hid_set_nonblocking 1",
        "hid_free_enumeration", "hid_write 10", "hid_close", "hid_exit",
        "hid_init", "hid_enumerate 0483:5750", "hid_open_path /dev/hidraw1", "hid_set_nonblocking 1",
        "hid_free_enumeration", "hid_write 10", "hid_close", "hid_exit",
    };
    EXPECT_EQ(fake_hidapi.calls, expected);
    const std::vector<unsigned char> report = {0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(fake_hidapi.writes, (std::vector<std::vector<unsigned char>>{report, report}));
    EXPECT_EQ(fake_hidapi.written_paths, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
    EXPECT_FALSE(hid_library_state.initialised);
    EXPECT_EQ(hid_library_state.open_count, 0);
}

TEST_F(DeviceLink, ListingGivesEachControllerInWritingOrder)
{
    fake_hidapi.controllers = 2;
    const std::vector<ControllerInfo> controllers = list_controllers().controllers;
    ASSERT_EQ(controllers.size(), 2u);
    EXPECT_EQ(controllers[0].path, "/dev/hidraw0");
    EXPECT_EQ(controllers[1].path, "/dev/hidraw1");
    EXPECT_EQ(controllers[1].serial_number, L"SN1");
    EXPECT_EQ(controllers[1].release_number, 0x0101);
    EXPECT_EQ(controllers[0].product, L"");  // none reported
    EXPECT_EQ(fake_hidapi.calls, (Calls{"hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit"}));
}

TEST_F(DeviceLink, TryingToOpenWritesNothingAndShutsDown)
{
    fake_hidapi.controllers = 2;
    fake_hidapi.failing_paths = {"/dev/hidraw1"};
    const OpenAttempt opened = try_open_controller("/dev/hidraw0");
    const OpenAttempt refused = try_open_controller("/dev/hidraw1");
    EXPECT_TRUE(opened.opened);
    EXPECT_FALSE(refused.opened);
    EXPECT_EQ(refused.error, L"the stand-in's failure");
    const Calls expected = {
        "hid_init", "hid_open_path /dev/hidraw0", "hid_close", "hid_exit",
        "hid_init", "hid_open_path /dev/hidraw1", "hid_error", "hid_exit",
    };
    EXPECT_EQ(fake_hidapi.calls, expected);
    EXPECT_TRUE(fake_hidapi.writes.empty());
    EXPECT_FALSE(hid_library_state.initialised);
}

TEST_F(DeviceLink, EmptyEnumerationCountsZeroAndShutsDown)
{
    EXPECT_EQ(count_devices(), 0);
    EXPECT_EQ(fake_hidapi.calls, (Calls{"hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit"}));
    EXPECT_FALSE(hid_library_state.initialised);
}

TEST_F(DeviceLink, FailedInitIsTriedAgainByTheNextOperation)
{
    fake_hidapi.controllers = 1;
    fake_hidapi.init_results = {-1};
    EXPECT_EQ(count_devices(), 1);  // enumerates all the same
    EXPECT_FALSE(hid_library_state.initialised);
    write_to(0, 1);
    const Calls expected = {
        "hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration",
        "hid_init", "hid_enumerate 0483:5750", "hid_open_path /dev/hidraw0", "hid_set_nonblocking 1",
        "hid_free_enumeration", "hid_write 10", "hid_close", "hid_exit",
    };
    EXPECT_EQ(fake_hidapi.calls, expected);
}

TEST_F(DeviceLink, FailedExitLeavesTheLibraryInitialised)
{
    fake_hidapi.controllers = 1;
    fake_hidapi.exit_results = {-1};
    EXPECT_EQ(count_devices(), 1);
    EXPECT_TRUE(hid_library_state.initialised);
    write_to(0, 1);
    const Calls expected = {
        "hid_init", "hid_enumerate 0483:5750", "hid_free_enumeration", "hid_exit",
        "hid_enumerate 0483:5750", "hid_open_path /dev/hidraw0", "hid_set_nonblocking 1",
        "hid_free_enumeration", "hid_write 10", "hid_close", "hid_exit",
    };
    EXPECT_EQ(fake_hidapi.calls, expected);
    EXPECT_FALSE(hid_library_state.initialised);
}

TEST_F(DeviceLink, ControllerUnpluggedSinceTheCount)
{
    fake_hidapi.enumerations = {2, 1, 1};
    ASSERT_EQ(count_devices(), 2);
    write_to(0, 1);
    EXPECT_EQ(open_device_at(1), nullptr);
    EXPECT_EQ(fake_hidapi.writes.size(), 1u);
    // open_device_at never shuts the library down; the next close does.
    EXPECT_TRUE(hid_library_state.initialised);
    EXPECT_EQ(fake_hidapi.calls.back(), "hid_free_enumeration");
}

TEST_F(DeviceLink, FailedOpenSkipsOnlyThatController)
{
    fake_hidapi.controllers = 3;
    fake_hidapi.failing_paths = {fake_controller_path(1)};
    ASSERT_EQ(count_devices(), 3);
    for (std::int32_t index = 0; index < 3; ++index)
        write_to(index, 2);
    EXPECT_EQ(fake_hidapi.written_paths, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw2"}));
    EXPECT_EQ(hid_library_state.open_count, 0);
    EXPECT_FALSE(hid_library_state.initialised);
}

TEST_F(DeviceLink, FailedWriteIsReportedAndTheHandleStillClosed)
{
    fake_hidapi.controllers = 2;
    fake_hidapi.write_result = -1;
    ControllerHandle handle = open_device_at(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(send_output_report(handle, OutputCommand{1, 0}));
    close_device(handle);
    write_to(1, 1);
    EXPECT_EQ(fake_hidapi.writes.size(), 2u);
    EXPECT_FALSE(hid_library_state.initialised);
}

TEST_F(DeviceLink, CountWithAHandleOpenKeepsTheLibrary)
{
    fake_hidapi.controllers = 1;
    ControllerHandle handle = open_device_at(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(count_devices(), 1);
    EXPECT_TRUE(hid_library_state.initialised);
    EXPECT_EQ(fake_hidapi.calls.back(), "hid_free_enumeration");
    close_device(handle);
    EXPECT_EQ(fake_hidapi.calls.back(), "hid_exit");
    EXPECT_FALSE(hid_library_state.initialised);
}

} // namespace
