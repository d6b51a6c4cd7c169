#include <cstdio>

#include "check/check.h"
#include "host/dll_search.h"
#include "host/display.h"

int main(int argc, char** argv)
{
    restrict_dll_search();
    const int status = run_check(argc, argv, stdout, stderr);
    // Started by a double click, the window would close before anyone could
    // read it.
    if (console_closes_on_exit()) {
        std::fputs("\nPress Enter to close this window.", stdout);
        std::fflush(stdout);
        std::getchar();
    }
    return status;
}
