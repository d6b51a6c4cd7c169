// Opens the panel in the user's browser, for setoutputs-send --panel --open.
// One implementation file per platform.
#pragma once

#include <string>

// Opens `address` (the panel's, with its secret) in the user's browser
// without putting the secret where other users may read it (on Linux, the
// command lines of processes). `endpoint` is the server's endpoint: on
// Linux the browser is given a page beside its socket that leads on.
// False, with `error`, when the platform has no way or it failed.
bool open_in_browser(const std::string& address, const std::string& endpoint, std::string& error);
