#include "host/log_place.h"

#include <cstdlib>

#include <windows.h>

namespace {

// Whether this executable was built for the GUI subsystem (the windowless
// setoutputs-servew.exe): Windows gives it no console, and what it may have
// for standard error is whatever its starter happened to hold (Wine hands
// over the starter's own), not a place anyone reads.
bool built_without_console()
{
    const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (image == nullptr)
        return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

} // namespace

bool log_goes_to_file(std::filesystem::path& path)
{
    if (!built_without_console() || GetConsoleWindow() != nullptr)
        return false;
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0')
        return false;
    path = std::filesystem::path(local) / L"setoutputs" / L"serve.log";
    return true;
}
