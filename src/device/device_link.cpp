#include "device/device_link.h"

#include <string_view>

#include <hidapi.h>

HidLibraryState hid_library_state;

OutputReport make_output_report(const OutputCommand& command)
{
    OutputReport report{};
    report[0] = 0x00;
    for (int i = 0; i < 8; ++i)
        report[1 + i] = static_cast<std::uint8_t>(command.mask >> (8 * i));
    report[9] = command.trailing_byte;
    return report;
}

void ensure_initialised()
{
    if (!hid_library_state.initialised)
        hid_library_state.initialised = hid_init() == 0;
}

void release_if_idle()
{
    if (hid_library_state.open_count == 0 && hid_library_state.initialised) {
        if (hid_exit() == 0)
            hid_library_state.initialised = false;
    }
}

namespace {

// hidapi answers an enumeration that found nothing and one that failed alike,
// with no list; only its message tells them apart. For an empty result it
// says that no device was found (0.13 and later), "Success" or nothing
// (earlier versions).
bool is_enumeration_failure(const wchar_t* message)
{
    if (message == nullptr)
        return false;
    const std::wstring_view text = message;
    return !text.empty() && text != L"Success" && text.find(L"No HID devices") == std::wstring_view::npos;
}

std::wstring library_words(const wchar_t* message)
{
    return message != nullptr && *message != L'\0' ? std::wstring(message) : std::wstring(L"no reason given");
}

} // namespace

void walk_controllers(const std::function<void(const hid_device_info&)>& visit, std::wstring* failure)
{
    ensure_initialised();
    if (failure != nullptr && !hid_library_state.initialised) {
        *failure = L"hid_init failed: " + library_words(hid_error(nullptr));
        return;
    }
    hid_device_info* list = hid_enumerate(CONTROLLER_VENDOR_ID, CONTROLLER_PRODUCT_ID);
    // Read before the library is shut down, which forgets it.
    if (failure != nullptr && list == nullptr) {
        const wchar_t* message = hid_error(nullptr);
        if (is_enumeration_failure(message))
            *failure = L"hid_enumerate failed: " + library_words(message);
    }
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next)
        visit(*entry);
    hid_free_enumeration(list);
    release_if_idle();
}

std::int32_t count_devices()
{
    std::int32_t count = 0;
    walk_controllers([&](const hid_device_info&) { ++count; });
    return count;
}

ControllerHandle open_device_at(std::int32_t index)
{
    ensure_initialised();
    hid_device_info* list = hid_enumerate(CONTROLLER_VENDOR_ID, CONTROLLER_PRODUCT_ID);
    const hid_device_info* entry = list;
    for (std::int32_t i = 0; i < index && entry != nullptr; ++i)
        entry = entry->next;
    if (index < 0 || entry == nullptr) {
        hid_free_enumeration(list);
        return nullptr;
    }
    hid_device* handle = entry->path != nullptr ? hid_open_path(entry->path) : nullptr;
    if (handle != nullptr) {
        hid_set_nonblocking(handle, 1);
        ++hid_library_state.open_count;
    }
    hid_free_enumeration(list);
    return handle;
}

bool send_output_report(ControllerHandle handle, const OutputCommand& command)
{
    OutputReport report = make_output_report(command);
    ensure_initialised();
    return hid_write(handle, report.data(), report.size()) >= 0;
}

void close_device(ControllerHandle handle)
{
    hid_close(handle);
    --hid_library_state.open_count;
    release_if_idle();
}
