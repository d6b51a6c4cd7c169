/*
 * Narrows DLL search first, then runs setoutputs-send on the standard streams.
 */
#include <cstdio>

#include "host/dll_search.h"
#include "send/send.h"

int main(int argc, char** argv)
{
    restrict_dll_search();
    return run_send(argc, argv, stdout, stderr);
}
