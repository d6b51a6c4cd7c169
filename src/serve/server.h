// setoutputs-serve: the command line, the loop that owns everything, the
// endpoint or standard input, and a clean end.
#pragma once

// Exit statuses, for scripts and service managers.
constexpr int SERVE_DONE = 0;
constexpr int SERVE_ENDPOINT_IN_USE = 1;  // another server listens there
constexpr int SERVE_STATE_FILE_IN_USE = 1;  // another server keeps its states in the same file
constexpr int SERVE_NOT_DELIVERED = 1;    // --stdin: a controller attached did not take the last state
constexpr int SERVE_FAILED = 2;           // the endpoint cannot be made, or the server broke
constexpr int SERVE_USAGE_ERROR = 64;

int run_serve(int argc, char** argv);
