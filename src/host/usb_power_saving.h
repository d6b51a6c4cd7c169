// Keeps Windows from suspending the controllers: every recorded device
// instance of 0483:5750 gets its four USB power-saving values switched off.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "host/registry.h"

constexpr char REGISTRY_WRITE_FAILED_MESSAGE[] = "Failed to open writable registry key.";

// Below HKEY_LOCAL_MACHINE: one subkey per recorded device instance.
constexpr wchar_t CONTROLLER_KEY_PATH[] = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";

// The values the fix-up switches off, in the order it handles them.
constexpr std::array<const wchar_t*, 4> POWER_SAVING_VALUES = {
    L"AllowIdleIrpInD3",
    L"DeviceSelectiveSuspended",
    L"EnhancedPowerManagementEnabled",
    L"SelectiveSuspendEnabled",
};

constexpr std::uint32_t POWER_SAVING_VALUE_SIZE = 4;

// One value as the fix-up reads it: into 4 bytes. On success, `size` bytes
// of `data` hold it; on REGISTRY_MORE_DATA, `type` and `size` say what is
// there.
struct PowerSavingValue {
    long status = REGISTRY_FILE_NOT_FOUND;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint8_t data[POWER_SAVING_VALUE_SIZE] = {};
};

PowerSavingValue read_power_saving_value(Registry& registry, RegistryKey settings_key, const wchar_t* name);

// True when the fix-up would set the value to 0: read whole, and a byte of
// it is set.
bool power_saving_value_on(const PowerSavingValue& value);

// Calls `visit` with each recorded instance of the controller, in the
// registry's order: the open controller key, the instance name and the
// path of its settings key below the controller key.
using InstanceVisitor =
    std::function<void(RegistryKey controller_key, const std::wstring& instance, const std::wstring& settings_path)>;
void for_each_controller_instance(Registry& registry, const InstanceVisitor& visit);

// Sets each nonzero power-saving value of every instance to 0, with the
// value's own type and size. Prints the message to `out`, without a line
// break, each time a value is nonzero and the key cannot be opened for
// writing.
void disable_usb_power_saving(Registry& registry, std::FILE* out);

// The step of the run: the Windows registry and standard output on Windows;
// nothing on hosts without the Windows registry.
void disable_usb_power_saving();
