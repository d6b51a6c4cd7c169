// Windows: the check asks the system itself for write access to each
// controller, since hidapi opens one without access when it must. A file held
// by another handle that shares nothing stands in for a controller that
// another program holds for itself.
#include "check/check.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "../device/fake_hidapi.h"
#include "../temporary_folder.h"

namespace {

std::string printed_by_controllers(int& status)
{
    ::testing::internal::CaptureStdout();
    status = print_controllers(stdout);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(CheckWriteAccess, ControllerHeldByAnotherProgramCannotBeWritten)
{
    TemporaryFolder folder("setoutputs-write-access-");
    const std::filesystem::path device = folder.path() / "controller";
    HANDLE held = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    reset_fake_hidapi();
    fake_hidapi.controllers = 1;
    fake_hidapi.paths = {device.string()};
    int status = -1;
    const std::string refused = printed_by_controllers(status);
    EXPECT_EQ(status, CHECK_CONTROLLER_NOT_USABLE) << refused;
    EXPECT_NE(refused.find("can be opened for writing: no ("), std::string::npos) << refused;
    EXPECT_NE(refused.find("(error 32)"), std::string::npos) << refused;  // ERROR_SHARING_VIOLATION
    EXPECT_NE(refused.find("Another program holds the controller for itself"), std::string::npos) << refused;

    CloseHandle(held);
    reset_fake_hidapi();
    fake_hidapi.controllers = 1;
    fake_hidapi.paths = {device.string()};
    const std::string granted = printed_by_controllers(status);
    EXPECT_EQ(status, CHECK_ALL_CONTROLLERS_USABLE) << granted;
    EXPECT_NE(granted.find("can be opened for writing: yes"), std::string::npos) << granted;
}

} // namespace
