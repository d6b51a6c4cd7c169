// What the Windows files of the server and its client share: text between
// UTF-8 and the system's UTF-16, the pipe's full name and the system's words
// for an error. Included by the Windows files only.
#pragma once

#include <string>

#include <windows.h>

constexpr wchar_t PIPE_PREFIX[] = L"\\\\.\\pipe\\";
constexpr DWORD PIPE_BUFFER = 4096;

inline std::wstring wide_text(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

inline std::string utf8_text(const std::wstring& text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length, nullptr,
                            nullptr);
    return utf8;
}

// `name` as given (UTF-8), under \\.\pipe\ unless it is there already.
inline std::wstring pipe_path(const std::string& name)
{
    std::wstring path = wide_text(name);
    if (path.rfind(PIPE_PREFIX, 0) != 0)
        path = PIPE_PREFIX + path;
    return path;
}

// "WHAT: the system's words (error N)".
inline std::string pipe_error(const std::string& what, DWORD error)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return what + ": " + message + " (error " + std::to_string(error) + ")";
}
