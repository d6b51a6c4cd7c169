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

// What a person can do when a controller cannot be opened, given errno
// right after the failed open.
std::string controller_open_advice(int error_number);

// The system's registry where the host has one (Windows), none elsewhere.
std::unique_ptr<Registry> system_registry();

// True when the process has a console window of its own that closes when it
// exits (a double click in Explorer), with neither input nor output
// redirected.
bool console_closes_on_exit();
