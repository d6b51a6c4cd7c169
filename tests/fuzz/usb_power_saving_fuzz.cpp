// The power-saving step over an in-memory registry built from the input:
// instances with names of any length, values of every type and size among
// the four and others, keys that refuse writing. Never a write outside the
// four values, never other bytes than zeros, never more bytes than were
// read, every key closed, and the message exactly once per nonzero value of
// an instance that may not be written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../host/memory_registry.h"
#include "host/usb_power_saving.h"

namespace {

const std::wstring CONTROLLER = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";
const wchar_t* const VALUE_NAMES[] = {L"AllowIdleIrpInD3", L"DeviceSelectiveSuspended",
                                      L"EnhancedPowerManagementEnabled", L"SelectiveSuspendEnabled", L"Other"};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
    std::uint8_t next() { return offset < size ? data[offset++] : 0; }
    bool empty() const { return offset >= size; }
};

bool is_power_value(const std::wstring& name)
{
    for (int i = 0; i < 4; ++i) {
        if (name == VALUE_NAMES[i])
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input{data, size};
    MemoryRegistry registry;
    std::map<std::pair<std::wstring, std::wstring>, MemoryValue> original;
    std::size_t expected_messages = 0;
    const int instances = input.next() % 5;
    for (int n = 0; n < instances && !input.empty(); ++n) {
        // Names of 1 to 300 characters: past 255 they cannot be enumerated.
        const std::size_t name_length = 1 + (input.next() * 300u) / 256u + (input.next() % 2) * 45;
        const std::wstring instance = std::to_wstring(n) + std::wstring(name_length, L'i');
        const std::uint8_t flags = input.next();
        const std::wstring settings = CONTROLLER + L"\\" + instance + (flags & 1 ? L"\\Device Parameters" : L"\\Other");
        MemoryKey& key = registry.key(settings);
        key.deny_write = (flags & 2) != 0;
        const int values = input.next() % 6;
        for (int v = 0; v < values; ++v) {
            const wchar_t* name = VALUE_NAMES[input.next() % 5];
            const std::uint32_t type = input.next() % 12;
            std::vector<std::uint8_t> bytes(input.next() % 17);
            for (std::uint8_t& byte : bytes)
                byte = input.next();
            registry.set(settings, name, type, bytes);
            original[{settings, name}] = MemoryValue{type, bytes};
        }
        if ((flags & 1) && key.deny_write && instance.size() <= 255) {
            for (const auto& [name, value] : key.values) {
                bool nonzero = false;
                for (std::uint8_t byte : value.data)
                    nonzero = nonzero || byte != 0;
                if (is_power_value(name) && value.data.size() <= 4 && nonzero)
                    ++expected_messages;
            }
        }
    }
    std::FILE* out = std::tmpfile();
    if (out == nullptr)
        return 0;
    disable_usb_power_saving(registry, out);
    const long printed = std::ftell(out);
    std::fclose(out);

    if (registry.open_handles != 0 || registry.bad_handle_uses != 0)
        std::abort();
    const std::size_t message_length = sizeof REGISTRY_WRITE_FAILED_MESSAGE - 1;
    if (static_cast<std::size_t>(printed) != expected_messages * message_length)
        std::abort();
    for (const MemoryWrite& write : registry.writes) {
        if (!is_power_value(write.value_name) || !write.key_path.ends_with(L"\\Device Parameters"))
            std::abort();
        // The same type and size as the value read, which was nonzero.
        const auto found = original.find({write.key_path, write.value_name});
        if (found == original.end() || found->second.type != write.value.type
            || found->second.data.size() != write.value.data.size() || write.value.data.size() > 4
            || found->second.data == std::vector<std::uint8_t>(found->second.data.size(), 0))
            std::abort();
        for (std::uint8_t byte : write.value.data) {
            if (byte != 0)
                std::abort();
        }
    }
    return 0;
}
