// The DLL search left as Windows has it: linked into a copy of the tool that
// shows the planted-DLL test can see a planted DLL being loaded.
#include "host/dll_search.h"

void restrict_dll_search() {}
