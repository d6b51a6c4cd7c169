#include "host/dll_search.h"
#include "serve/server.h"

int main(int argc, char** argv)
{
    restrict_dll_search();
    return run_serve(argc, argv);
}
