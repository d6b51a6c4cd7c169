#include "host/usb_power_saving.h"

#include <array>
#include <iterator>

namespace {

constexpr wchar_t CONTROLLER_KEY_PATH[] = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";
constexpr wchar_t SETTINGS_KEY_SUFFIX[] = L"\\Device Parameters";

constexpr std::array<const wchar_t*, 4> POWER_SAVING_VALUES = {
    L"AllowIdleIrpInD3",
    L"DeviceSelectiveSuspended",
    L"EnhancedPowerManagementEnabled",
    L"SelectiveSuspendEnabled",
};

// Registry key names have at most 255 characters.
constexpr std::size_t MAX_KEY_NAME_LENGTH = 255;

constexpr std::uint32_t VALUE_BUFFER_SIZE = 4;

bool any_byte_set(const std::uint8_t* data, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i) {
        if (data[i] != 0)
            return true;
    }
    return false;
}

void disable_instance_power_saving(Registry& registry, RegistryKey controller_key, const std::wstring& settings_path,
                                   std::FILE* out)
{
    RegistryKey read_key = nullptr;
    const bool readable = registry.open_key(controller_key, settings_path, RegistryAccess::read, read_key)
                          == REGISTRY_SUCCESS;
    RegistryKey write_key = nullptr;
    bool writable = false;

    for (const wchar_t* value_name : POWER_SAVING_VALUES) {
        if (!readable)
            break;
        std::uint8_t value[VALUE_BUFFER_SIZE] = {};
        std::uint32_t type = 0;
        std::uint32_t size = VALUE_BUFFER_SIZE;
        if (registry.query_value(read_key, value_name, type, value, size) != REGISTRY_SUCCESS)
            continue;
        // Only the bytes the read returned count: a one-byte value leaves
        // the rest of the buffer untouched.
        if (size > VALUE_BUFFER_SIZE || !any_byte_set(value, size))
            continue;
        if (!writable) {
            writable = registry.open_key(controller_key, settings_path, RegistryAccess::write, write_key)
                       == REGISTRY_SUCCESS;
            if (!writable) {
                std::fputs(REGISTRY_WRITE_FAILED_MESSAGE, out);
                continue;
            }
        }
        const std::uint8_t zero[VALUE_BUFFER_SIZE] = {};
        registry.set_value(write_key, value_name, type, zero, size);
    }

    if (writable)
        registry.close_key(write_key);
    if (readable)
        registry.close_key(read_key);
}

} // namespace

void disable_usb_power_saving(Registry& registry, std::FILE* out)
{
    RegistryKey controller_key = nullptr;
    if (registry.open_key(REGISTRY_LOCAL_MACHINE, CONTROLLER_KEY_PATH, RegistryAccess::read, controller_key)
        != REGISTRY_SUCCESS)
        return;

    for (std::uint32_t index = 0;; ++index) {
        wchar_t name[MAX_KEY_NAME_LENGTH + 1] = {};
        std::uint32_t length = static_cast<std::uint32_t>(std::size(name));
        const long status = registry.enum_subkey(controller_key, index, name, length);
        // A name that does not fit is passed over; any other failure,
        // normally "no more items", ends the walk.
        if (status == REGISTRY_MORE_DATA)
            continue;
        if (status != REGISTRY_SUCCESS)
            break;
        if (length > MAX_KEY_NAME_LENGTH)
            length = MAX_KEY_NAME_LENGTH;
        std::wstring settings_path(name, length);
        settings_path += SETTINGS_KEY_SUFFIX;
        disable_instance_power_saving(registry, controller_key, settings_path, out);
    }

    registry.close_key(controller_key);
}
