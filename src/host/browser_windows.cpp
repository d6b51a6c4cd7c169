#include "host/browser.h"

#include <windows.h>

#include <shellapi.h>

// Another user may not read this user's processes' command lines on
// Windows: the address is handed to the shell as it is. The shell's library
// is loaded from the system's folder only when it is needed.
bool open_in_browser(const std::string& address, const std::string&, std::string& error)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), wide.data(), length);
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
