#pragma once

// One run of the tool, from the command line to the reports on the
// controllers. Always returns 0.
int run(int argc, char** argv);
