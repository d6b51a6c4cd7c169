// The few calls that differ between Windows and Linux. Each has one
// implementation file per platform; the build picks one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/registry.h"

// File paths in the platform's own characters: UTF-16 on Windows, bytes on
// Linux.
using NativeString = std::filesystem::path::string_type;
constexpr NativeString::value_type PATH_SEPARATOR = std::filesystem::path::preferred_separator;

// Full path of the running executable, of any length. False when the system
// cannot give it whole.
bool executable_path(NativeString& path);

// Opens the regular file at `path` for reading only, without denying other
// processes any access, and hands its content to `consume` chunk by chunk
// until the end, a read error, or `consume` returning false. False when the
// file cannot be opened or is no regular file.
bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume);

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
