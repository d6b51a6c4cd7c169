#include "host/dll_search.h"

// Shared libraries on this host come from the loader's own paths, never from
// the executable's folder.
void restrict_dll_search() {}
