#include "host/platform.h"

#include <windows.h>

#include "host/windows_registry.h"

namespace {
// Windows paths never exceed 32767 characters.
constexpr DWORD MAX_PATH_CHARACTERS = 65536;
constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;
}

bool executable_path(NativeString& path)
{
    for (DWORD capacity = 256; capacity <= MAX_PATH_CHARACTERS; capacity *= 2) {
        path.resize(capacity);
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), capacity);
        if (length == 0)
            return false;
        // A result that fills the buffer has been truncated.
        if (length < capacity) {
            path.resize(length);
            return true;
        }
    }
    return false;
}

bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return false;
    }
    static char buffer[READ_CHUNK_BYTES];
    for (;;) {
        DWORD length = 0;
        if (!ReadFile(file, buffer, READ_CHUNK_BYTES, &length, nullptr) || length == 0)
            break;
        if (!consume(std::string_view(buffer, length)))
            break;
    }
    CloseHandle(file);
    return true;
}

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
