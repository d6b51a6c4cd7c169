#include "host/usb_power_saving.h"

#include <iterator>

namespace {

constexpr wchar_t SETTINGS_KEY_SUFFIX[] = L"\\Device Parameters";

// Registry key names have at most 255 characters.
constexpr std::size_t MAX_KEY_NAME_LENGTH = 255;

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
        const PowerSavingValue value = read_power_saving_value(registry, read_key, value_name);
        if (!power_saving_value_on(value))
            continue;
        if (!writable) {
            writable = registry.open_key(controller_key, settings_path, RegistryAccess::write, write_key)
                       == REGISTRY_SUCCESS;
            if (!writable) {
                std::fputs(REGISTRY_WRITE_FAILED_MESSAGE, out);
                continue;
            }
        }
        // For a string type, the registry adds a terminator to data whose
        // last character is not one and is followed by one, and it looks at
        // the characters either side of `size` bytes to tell. Zeros on both
        // sides keep the size the read reported, whatever lies around.
        const std::uint8_t zeros[3 * POWER_SAVING_VALUE_SIZE] = {};
        registry.set_value(write_key, value_name, value.type, zeros + POWER_SAVING_VALUE_SIZE, value.size);
    }

    if (writable)
        registry.close_key(write_key);
    if (readable)
        registry.close_key(read_key);
}

} // namespace

PowerSavingValue read_power_saving_value(Registry& registry, RegistryKey settings_key, const wchar_t* name)
{
    PowerSavingValue value;
    value.size = POWER_SAVING_VALUE_SIZE;
    value.status = registry.query_value(settings_key, name, value.type, value.data, value.size);
    return value;
}

bool power_saving_value_on(const PowerSavingValue& value)
{
    // Only the bytes the read returned count: a one-byte value leaves the
    // rest of the buffer untouched.
    return value.status == REGISTRY_SUCCESS && value.size <= POWER_SAVING_VALUE_SIZE
           && any_byte_set(value.data, value.size);
}

void for_each_controller_instance(Registry& registry, const InstanceVisitor& visit)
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
        const std::wstring instance(name, length);
        visit(controller_key, instance, instance + SETTINGS_KEY_SUFFIX);
    }

    registry.close_key(controller_key);
}

void disable_usb_power_saving(Registry& registry, std::FILE* out)
{
    for_each_controller_instance(registry, [&](RegistryKey controller_key, const std::wstring&,
                                               const std::wstring& settings_path) {
        disable_instance_power_saving(registry, controller_key, settings_path, out);
    });
}
