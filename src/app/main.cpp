#include "app/run.h"
#include "host/dll_search.h"

int main(int argc, char** argv)
{
    restrict_dll_search();
    return run(argc, argv);
}
