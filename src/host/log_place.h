// Where a resident program's log goes: standard error, unless the program
// has nowhere to show it. One implementation file per platform.
#pragma once

#include <filesystem>

// True, with `path` set, when this process has no console to log to: on
// Windows the server built for the GUI subsystem (setoutputs-servew.exe, the
// logon start, which has no window), whose log then belongs in the file at
// `path`, %LOCALAPPDATA%\setoutputs\serve.log. False on Linux, where standard
// error always leads somewhere (a terminal, the journal, the null device).
bool log_goes_to_file(std::filesystem::path& path);
