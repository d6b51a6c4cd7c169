// The link's listing and probing of controllers, for setoutputs-check. A
// file of its own, so that setoutputs, which does neither, does not carry it.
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
