#include "host/display.h"

#include <windows.h>

#include "host/windows_registry.h"

std::string display_text(std::wstring_view text)
{
    if (text.empty())
        return std::string();
    DWORD mode = 0;
    const UINT code_page = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? GetConsoleOutputCP() : CP_UTF8;
    const int wide_length = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(code_page, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), wide_length, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string display_path(const NativeString& path)
{
    return display_text(path);
}

std::string controller_open_advice(int)
{
    return "Close any other program that uses the controller, then unplug it and plug it in again.";
}

std::unique_ptr<Registry> system_registry()
{
    return std::make_unique<WindowsRegistry>();
}

bool console_closes_on_exit()
{
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0
           && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
