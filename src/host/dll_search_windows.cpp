#include "host/dll_search.h"

#include <windows.h>

void restrict_dll_search()
{
    // hidapi loads hid.dll and cfgmgr32.dll at run time by bare name. Neither
    // is a KnownDLL, so the default search would look in the executable's
    // own folder first, and a DLL planted there would run inside the tool,
    // with administrator rights when the tool is run so. Looked up rather
    // than imported, so that a Windows without this call still starts the
    // tool.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr)
        return;
    const auto set_default_dll_directories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (set_default_dll_directories != nullptr)
        set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
