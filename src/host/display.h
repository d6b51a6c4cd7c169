// The platform calls that setoutputs-check needs to talk to a person; the
// tool itself uses none of them. One implementation file per platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/platform.h"
#include "host/registry.h"

// Text for a person, in the encoding standard output is read in: the
// console's code page on a Windows console, UTF-8 elsewhere.
std::string display_text(std::wstring_view text);
std::string display_path(const NativeString& path);

// What the system says of a file, by the calls that setoutputs opens it
// with.
enum class FileLookup {
    regular,
    missing,
    not_regular,  // a folder, a device, a FIFO
    too_long,     // the path is longer than the system takes
    unknown,      // the system will not say (no access to a folder on the way)
};
FileLookup look_up_file(const NativeString& path);

// What a person can do when a controller cannot be opened, given errno
// right after the failed open.
std::string controller_open_advice(int error_number);

// What a person can do when the HID library cannot look for controllers.
std::string hid_library_advice();

struct WriteAccess {
    bool granted = false;
    std::wstring error;    // the system's words when refused
    long error_number = 0;
};

// Asks the system itself whether the controller at `path` (a path of the
// HID library's) can be opened for writing as the library opens it, and
// closes it at once. Where the library's own open already asks for write
// access (Linux), granted without a second open.
WriteAccess controller_write_access(const std::string& path);

// What a person can do when write access to a controller is refused.
std::string controller_write_advice(long error_number);

// The system's registry where the host has one (Windows), none elsewhere.
std::unique_ptr<Registry> system_registry();

// True when the process has a visible console window of its own that closes
// when it exits (a double click in Explorer), with neither input nor output
// redirected.
bool console_closes_on_exit();
