/*
 * Implements display.h's calls for Windows. Text is converted to the console's output code page
 * when standard output is a console, and to UTF-8 otherwise. Files are looked up by their
 * attributes. Write access is tested with the same CreateFileW that hidapi makes first, and a
 * refusal keeps both the error number and the system's own message for it. Advice picks its words
 * from that number.
 */
#include "host/display.h"

#include <windows.h>

#include "host/windows_registry.h"

std::string display_text(std::wstring_view text)
{
    if (text.empty())
        return std::string();
    DWORD mode = 0;
    // GetConsoleMode fails on a handle that is not a console, such as a file or pipe. Redirected
    // output therefore gets UTF-8, and a console gets its own code page.
    const UINT code_page = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? GetConsoleOutputCP() : CP_UTF8;
    // Giving the length instead of -1 converts exactly the view's characters. The view need not
    // end in a null, and no null is added to the result.
    const int wide_length = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(code_page, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    // The first call only measured the result, and this second call fills the buffer sized from
    // that measure.
    WideCharToMultiByte(code_page, 0, text.data(), wide_length, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

FileLookup look_up_file(const NativeString& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Only the directory attribute is checked here, and anything else counts as regular.
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileLookup::not_regular : FileLookup::regular;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return FileLookup::missing;
    case ERROR_FILENAME_EXCED_RANGE:
        return FileLookup::too_long;
    default:
        return FileLookup::unknown;
    }
}

std::string display_path(const NativeString& path)
{
    return display_text(path);
}

std::string controller_open_advice(int)
{
    return "Close any other program that uses the controller, then unplug it and plug it in again.";
}

std::string hid_library_advice()
{
    return "setoutputs cannot reach any controller either. Restart the computer; if this stays, Windows' "
           "device installation services (hid.dll, cfgmgr32.dll) are damaged.";
}

namespace {

std::wstring system_message(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system allocates `text` because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is released
    // with LocalFree. When no message is found, the result is only the error number part.
    std::wstring message = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    // System messages end in a line break. For example, "Access is denied.\r\n" for error 5
    // becomes "Access is denied. (error 5)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return message + L" (error " + std::to_wstring(error) + L")";
}

} // namespace

WriteAccess controller_write_access(const std::string& path)
{
    WriteAccess access;
    // The library's paths are UTF-8.
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    // When the path cannot be converted, `wide` stays empty. CreateFileW then fails, and the
    // failure is reported like any refusal.
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    // As hidapi asks first: reading and writing, sharing both. Without both
    // it falls back to a handle that cannot write.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        access.error_number = static_cast<long>(error);
        access.error = system_message(error);
        return access;
    }
    // Only whether the open succeeded is kept, so the handle is closed at once.
    CloseHandle(handle);
    access.granted = true;
    return access;
}

std::string controller_write_advice(long error_number)
{
    if (error_number == ERROR_SHARING_VIOLATION)
        return "Another program holds the controller for itself. Close it (a configuration tool, a second front "
               "end), then try again.";
    if (error_number == ERROR_ACCESS_DENIED)
        return "Windows refuses this user write access to the controller. Close any other program that uses it, "
               "unplug it and plug it in again; if that does not help, try as administrator.";
    // The 0 reaches the general advice, since controller_open_advice ignores its number on this
    // host.
    return controller_open_advice(0);
}

std::unique_ptr<Registry> system_registry()
{
    return std::make_unique<WindowsRegistry>();
}

bool console_closes_on_exit()
{
    DWORD processes[2] = {};
    // A console shared with a shell lists at least two processes, and a failed call returns 0.
    // Only a console that belongs to this process alone returns 1. A buffer of two is enough to
    // tell these apart.
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    // A console of its own is also what a scheduled task or a program
    // started with a hidden window gets: nobody could press Enter there.
    const HWND window = GetConsoleWindow();
    if (window == nullptr || !IsWindowVisible(window))
        return false;
    DWORD mode = 0;
    // GetConsoleMode fails on a redirected handle, so both standard input and standard output must
    // still be the console.
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0
           && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
