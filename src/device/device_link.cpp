#include "device/device_link.h"

#include <cerrno>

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

// One enumeration of the controllers, each entry handed to `visit`.
void walk_controllers(const std::function<void(const hid_device_info&)>& visit)
{
    ensure_initialised();
    hid_device_info* list = hid_enumerate(CONTROLLER_VENDOR_ID, CONTROLLER_PRODUCT_ID);
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next)
        visit(*entry);
    hid_free_enumeration(list);
    release_if_idle();
}

std::wstring wide_or_empty(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

} // namespace

std::int32_t count_devices()
{
    std::int32_t count = 0;
    walk_controllers([&](const hid_device_info&) { ++count; });
    return count;
}

std::vector<ControllerInfo> list_controllers()
{
    std::vector<ControllerInfo> controllers;
    walk_controllers([&](const hid_device_info& entry) {
        ControllerInfo info;
        info.path = entry.path != nullptr ? entry.path : "";
        info.serial_number = wide_or_empty(entry.serial_number);
        info.manufacturer = wide_or_empty(entry.manufacturer_string);
        info.product = wide_or_empty(entry.product_string);
        info.release_number = entry.release_number;
        info.interface_number = entry.interface_number;
        controllers.push_back(info);
    });
    return controllers;
}

OpenAttempt try_open_controller(const std::string& path)
{
    OpenAttempt attempt;
    ensure_initialised();
    errno = 0;
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) {
        attempt.error_number = errno;
        const wchar_t* error = hid_error(nullptr);
        attempt.error = wide_or_empty(error);
        release_if_idle();
        return attempt;
    }
    attempt.opened = true;
    hid_close(handle);
    release_if_idle();
    return attempt;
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
