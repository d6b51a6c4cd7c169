// The power-saving fix-up against the real Windows registry. It writes below
// HKEY_LOCAL_MACHINE, so it runs under Wine only, in the test prefix, and
// skips itself on a real Windows machine.
#include "check/check.h"
#include "host/usb_power_saving.h"
#include "host/windows_registry.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "../test_text.h"

namespace {

const std::wstring CONTROLLER = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";
constexpr REGSAM VIEW = KEY_WOW64_32KEY;

bool running_under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct StoredValue {
    DWORD type;
    std::vector<BYTE> data;
    bool operator==(const StoredValue&) const = default;
};

// Every value below a key, by "subkey path|value name".
using Snapshot = std::map<std::wstring, StoredValue>;

void snapshot_into(HKEY key, const std::wstring& path, Snapshot& snapshot)
{
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        DWORD name_length = 16384;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        snapshot[path + L"|" + name] = StoredValue{type, std::vector<BYTE>(data, data + size)};
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD name_length = 256;
        if (RegEnumKeyExW(key, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY subkey = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ | VIEW, &subkey) == ERROR_SUCCESS) {
            snapshot_into(subkey, path + L"\\" + name, snapshot);
            RegCloseKey(subkey);
        }
    }
}

Snapshot snapshot_controller()
{
    Snapshot snapshot;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CONTROLLER.c_str(), 0, KEY_READ | VIEW, &key) == ERROR_SUCCESS) {
        snapshot_into(key, L"", snapshot);
        RegCloseKey(key);
    }
    return snapshot;
}

std::string describe(const std::wstring& key, const StoredValue& value)
{
    std::ostringstream text;
    text << message_text(key) << " type " << value.type << ", bytes";
    for (BYTE byte : value.data)
        text << ' ' << static_cast<int>(byte);
    return text.str();
}

// The values that differ, one failure each, so that a failure says which.
void expect_values(const Snapshot& actual, const Snapshot& expected)
{
    for (const auto& [key, value] : expected) {
        const auto found = actual.find(key);
        if (found == actual.end())
            ADD_FAILURE() << "missing: " << describe(key, value);
        else if (!(found->second == value))
            ADD_FAILURE() << "is " << describe(key, found->second) << ", expected " << describe(key, value);
    }
    for (const auto& [key, value] : actual) {
        if (expected.find(key) == expected.end())
            ADD_FAILURE() << "unexpected: " << describe(key, value);
    }
}

// An instance's settings key, below HKEY_LOCAL_MACHINE.
std::wstring settings_path(const std::wstring& instance)
{
    return CONTROLLER + L"\\" + instance + L"\\Device Parameters";
}

void set_value(const std::wstring& instance, const std::wstring& name, DWORD type, std::vector<BYTE> data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, settings_path(instance).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | VIEW, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Sets the DACL of an instance's settings key from SDDL.
void set_settings_dacl(const std::wstring& instance, const wchar_t* sddl)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, settings_path(instance).c_str(), 0, WRITE_DAC | VIEW, &key),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    LocalFree(descriptor);
    RegCloseKey(key);
}

const std::vector<BYTE> DWORD_0 = {0, 0, 0, 0};
const std::vector<BYTE> DWORD_1 = {1, 0, 0, 0};
const std::string MESSAGE = "Failed to open writable registry key.";

class WineRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!running_under_wine())
            GTEST_SKIP() << "writes below HKEY_LOCAL_MACHINE: runs under Wine only";
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, CONTROLLER.c_str());
    }
    void TearDown() override
    {
        if (running_under_wine())
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, CONTROLLER.c_str());
    }

    // The run's step itself, standard output and all.
    static std::string run_step()
    {
        ::testing::internal::CaptureStdout();
        disable_usb_power_saving();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(WineRegistry, NonzeroValuesOfEveryInstanceBecomeZero)
{
    const std::wstring long_name(255, L'L');
    const std::wstring name_240 = L"5&" + std::wstring(238, L'b');
    set_value(L"A", L"SelectiveSuspendEnabled", REG_DWORD, DWORD_1);
    set_value(L"A", L"AllowIdleIrpInD3", REG_DWORD, DWORD_0);
    set_value(L"A", L"SymbolicName", REG_SZ, {'x', 0, 0, 0});
    set_value(L"A", L"IdleTimeout", REG_DWORD, {5, 0, 0, 0});
    set_value(L"B", L"DeviceSelectiveSuspended", REG_BINARY, {1});
    set_value(L"B", L"EnhancedPowerManagementEnabled", REG_DWORD, {0, 0, 0, 2});
    set_value(L"B", L"AllowIdleIrpInD3", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    set_value(long_name, L"AllowIdleIrpInD3", REG_DWORD, DWORD_1);
    set_value(name_240, L"DeviceSelectiveSuspended", REG_DWORD, DWORD_1);
    set_value(L"Z", L"SelectiveSuspendEnabled", REG_DWORD, DWORD_1);

    Snapshot expected = snapshot_controller();
    const auto settings = [](const std::wstring& instance, const std::wstring& value) {
        return L"\\" + instance + L"\\Device Parameters|" + value;
    };
    expected[settings(L"A", L"SelectiveSuspendEnabled")] = {REG_DWORD, DWORD_0};
    expected[settings(L"B", L"DeviceSelectiveSuspended")] = {REG_BINARY, {0}};
    expected[settings(L"B", L"EnhancedPowerManagementEnabled")] = {REG_DWORD, DWORD_0};
    expected[settings(long_name, L"AllowIdleIrpInD3")] = {REG_DWORD, DWORD_0};
    expected[settings(name_240, L"DeviceSelectiveSuspended")] = {REG_DWORD, DWORD_0};
    expected[settings(L"Z", L"SelectiveSuspendEnabled")] = {REG_DWORD, DWORD_0};

    EXPECT_EQ(run_step(), "");
    expect_values(snapshot_controller(), expected);
}

TEST_F(WineRegistry, WithoutWriteAccessTheMessageForEachNonzeroValue)
{
    set_value(L"A", L"AllowIdleIrpInD3", REG_DWORD, DWORD_1);
    set_value(L"A", L"SelectiveSuspendEnabled", REG_DWORD, DWORD_1);
    set_value(L"B", L"SelectiveSuspendEnabled", REG_DWORD, DWORD_1);
    set_settings_dacl(L"A", L"D:P(A;;KR;;;WD)");  // everyone may read, nobody write
    Snapshot expected = snapshot_controller();
    expected[L"\\B\\Device Parameters|SelectiveSuspendEnabled"] = {REG_DWORD, DWORD_0};

    const std::string printed = run_step();
    set_settings_dacl(L"A", L"D:P(A;;KA;;;WD)");

    EXPECT_EQ(printed, MESSAGE + MESSAGE);
    expect_values(snapshot_controller(), expected);
}

TEST_F(WineRegistry, ValuesOfEveryTypeAndSize)
{
    // Only a nonzero value of 1 to 4 bytes is switched off, with its own type
    // and size; an empty or larger value is left as it is. (Wine stores an
    // unterminated string value with a terminator added, so what counts is
    // what the registry holds, not what was set.)
    const DWORD types[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN,
                           REG_LINK, REG_MULTI_SZ, REG_QWORD};
    for (DWORD type : types) {
        for (DWORD size = 0; size <= 16; ++size) {
            std::vector<BYTE> data(size);
            for (DWORD i = 0; i < size; ++i)
                data[i] = static_cast<BYTE>(0x11 * (i + 1));
            set_value(L"T" + std::to_wstring(type) + L"S" + std::to_wstring(size), L"SelectiveSuspendEnabled", type,
                      data);
        }
    }
    Snapshot expected = snapshot_controller();
    ASSERT_EQ(expected.size(), std::size(types) * 17);
    int switched_off = 0;
    for (auto& [key, value] : expected) {
        const bool nonzero = value.data != std::vector<BYTE>(value.data.size(), 0);
        if (nonzero && value.data.size() <= 4) {
            value.data.assign(value.data.size(), 0);
            ++switched_off;
        }
    }
    EXPECT_GE(switched_off, 4 * 6);  // sizes 1 to 4 of at least the six non-string types

    EXPECT_EQ(run_step(), "");
    expect_values(snapshot_controller(), expected);
}

TEST_F(WineRegistry, CheckReportsValuesAndRightsAndWritesNothing)
{
    set_value(L"A", L"SelectiveSuspendEnabled", REG_DWORD, DWORD_1);
    set_value(L"A", L"AllowIdleIrpInD3", REG_DWORD, DWORD_0);
    set_value(L"B", L"DeviceSelectiveSuspended", REG_BINARY, {1});
    set_value(L"B", L"EnhancedPowerManagementEnabled", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    set_settings_dacl(L"A", L"D:P(A;;KR;;;WD)");  // everyone may read, nobody write
    const Snapshot before = snapshot_controller();

    WindowsRegistry registry;
    ::testing::internal::CaptureStdout();
    print_power_saving(registry, stdout);
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const Snapshot after = snapshot_controller();
    set_settings_dacl(L"A", L"D:P(A;;KA;;;WD)");

    expect_values(after, before);
    const std::string expected_a = "  instance A:\n"
                                   "    AllowIdleIrpInD3: REG_DWORD, 4 bytes, 0 (off)\n"
                                   "    DeviceSelectiveSuspended: absent\n"
                                   "    EnhancedPowerManagementEnabled: absent\n"
                                   "    SelectiveSuspendEnabled: REG_DWORD, 4 bytes, 1 (on: setoutputs switches it off)\n"
                                   "    setoutputs may change these values with your rights: no\n";
    const std::string expected_b = "  instance B:\n"
                                   "    AllowIdleIrpInD3: absent\n"
                                   "    DeviceSelectiveSuspended: REG_BINARY, 1 bytes, 1 (on: setoutputs switches it off)\n"
                                   "    EnhancedPowerManagementEnabled: REG_QWORD, 8 bytes: more than 4, setoutputs leaves it alone\n"
                                   "    SelectiveSuspendEnabled: absent\n"
                                   "    setoutputs may change these values with your rights: yes\n";
    EXPECT_NE(printed.find(expected_a + expected_b), std::string::npos) << printed;
    EXPECT_NE(printed.find("  Run setoutputs once as administrator to switch these settings off.\n"), std::string::npos)
        << printed;
}

TEST_F(WineRegistry, NoControllerKeyNoOutput)
{
    EXPECT_EQ(run_step(), "");
    EXPECT_TRUE(snapshot_controller().empty());
}

} // namespace
