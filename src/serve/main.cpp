#include "host/dll_search.h"
#include "host/process_events.h"
#include "serve/server.h"

int main(int argc, char** argv)
{
    keep_standard_streams();
    restrict_dll_search();
    return run_serve(argc, argv);
}
