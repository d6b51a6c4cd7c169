// The few calls that differ between Windows and Linux. Each has one
// implementation file per platform; the build picks one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// File paths in the platform's own characters: UTF-16 on Windows, bytes on
// Linux.
using NativeString = std::filesystem::path::string_type;
constexpr NativeString::value_type PATH_SEPARATOR = std::filesystem::path::preferred_separator;

// Full path of the running executable, of any length. False when the system
// cannot give it whole.
bool executable_path(NativeString& path);

// A path given on the command line, as the system would read it there: the
// bytes themselves on Linux, the ANSI code page's characters on Windows.
NativeString native_path_argument(const char* argument);

// Opens the regular file at `path` for reading only, without denying other
// processes any access, and hands its content to `consume` chunk by chunk
// until the end, a read error, or `consume` returning false. False when the
// file cannot be opened or is no regular file.
bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume);

