// What the companions need of the link beyond a run: the listing and probing
// of controllers (setoutputs-check), and opening a controller by its path to
// keep it and writing it from a thread of its own (setoutputs-serve). A file
// of its own, so that setoutputs, which does none of this, does not carry it.
#include "device/device_link.h"

#include <cerrno>

#include <hidapi.h>

namespace {

std::wstring wide_or_empty(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

} // namespace

ControllerListing list_controllers()
{
    ControllerListing listing;
    std::vector<ControllerInfo>& controllers = listing.controllers;
    walk_controllers([&](const hid_device_info& entry) {
        ControllerInfo info;
        info.path = entry.path != nullptr ? entry.path : "";
        info.serial_number = wide_or_empty(entry.serial_number);
        info.manufacturer = wide_or_empty(entry.manufacturer_string);
        info.product = wide_or_empty(entry.product_string);
        info.release_number = entry.release_number;
        info.interface_number = entry.interface_number;
        controllers.push_back(info);
    }, &listing.error);
    listing.library_failed = !listing.error.empty();
    return listing;
}

namespace {

// Opens the controller at `path`; nullptr, with `attempt` saying why, when
// it cannot be opened.
hid_device* open_noting_failure(const std::string& path, OpenAttempt& attempt)
{
    ensure_initialised();
    errno = 0;
    hid_device* handle = hid_open_path(path.c_str());
    attempt.opened = handle != nullptr;
    if (handle == nullptr) {
        attempt.error_number = errno;
        attempt.error = wide_or_empty(hid_error(nullptr));
    }
    return handle;
}

} // namespace

OpenAttempt try_open_controller(const std::string& path)
{
    OpenAttempt attempt;
    hid_device* handle = open_noting_failure(path, attempt);
    if (handle != nullptr)
        hid_close(handle);
    release_if_idle();
    return attempt;
}

ControllerHandle open_controller_path(const std::string& path, OpenAttempt& attempt)
{
    hid_device* handle = open_noting_failure(path, attempt);
    if (handle != nullptr) {
        hid_set_nonblocking(handle, 1);
        ++hid_library_state.open_count;
    }
    return handle;
}

bool write_output_report(ControllerHandle handle, const OutputReport& report)
{
    return hid_write(handle, report.data(), report.size()) >= 0;
}
