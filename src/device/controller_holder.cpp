// What a long-lived holder of controllers needs of the link, beside what a
// run uses: open a controller by its path and keep it, and write a report
// without touching the library's state, so that each open controller can be
// written from a thread of its own. A file of its own, so that setoutputs
// does not carry it.
#include "device/device_link.h"

#include <cerrno>

#include <hidapi.h>

ControllerHandle open_controller_path(const std::string& path, OpenAttempt& attempt)
{
    ensure_initialised();
    errno = 0;
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) {
        attempt.opened = false;
        attempt.error_number = errno;
        const wchar_t* error = hid_error(nullptr);
        attempt.error = error != nullptr ? std::wstring(error) : std::wstring();
        return nullptr;
    }
    hid_set_nonblocking(handle, 1);
    ++hid_library_state.open_count;
    attempt.opened = true;
    return handle;
}

bool write_output_report(ControllerHandle handle, const OutputReport& report)
{
    return hid_write(handle, report.data(), report.size()) >= 0;
}
