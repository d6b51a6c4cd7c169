// setoutputs-send: hands one state to a running setoutputs-serve, or lists
// its controllers, so that a script needs no socket tool.
#pragma once

#include <cstdio>

// Exit statuses.
constexpr int SEND_DONE = 0;
constexpr int SEND_NO_SERVER = 1;
constexpr int SEND_REFUSED = 2;
constexpr int SEND_USAGE_ERROR = 64;

int run_send(int argc, char** argv, std::FILE* out, std::FILE* err);
