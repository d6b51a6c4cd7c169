#include "host/browser.h"

#include <windows.h>

#include <shellapi.h>

#include "host/pipe_names_windows.h"

// Another user may not read this user's processes' command lines on
// Windows: the address is handed to the shell as it is. The shell's library
// is loaded from the system's folder only when it is needed.
bool open_in_browser(const std::string& address, const std::string&, std::string& error)
{
    const std::wstring wide = wide_text(address);
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    using Execute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    const auto execute = shell != nullptr ? reinterpret_cast<Execute>(
                                                reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteW")))
                                          : nullptr;
    const bool opened = execute != nullptr &&
                        reinterpret_cast<INT_PTR>(execute(nullptr, L"open", wide.c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL)) > 32;
    if (shell != nullptr)
        FreeLibrary(shell);
    if (!opened)
        error = "the browser could not be started (open the address above yourself)";
    return opened;
}
