/*
 * Windows versions of the platform calls. The module path is read into a buffer that doubles until
 * it fits. Arguments are converted from the ANSI code page to UTF-16. A file is opened with full
 * sharing, checked to be a disk file, and streamed to the callback in 64 KiB chunks.
 */
#include "host/platform.h"

#include <windows.h>


namespace {
// Windows paths never exceed 32767 characters.
constexpr DWORD MAX_PATH_CHARACTERS = 65536;
constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;
}

bool executable_path(NativeString& path)
{
    // Capacities run 256 up to 65536 characters, which is 9 passes.
    for (DWORD capacity = 256; capacity <= MAX_PATH_CHARACTERS; capacity *= 2) {
        path.resize(capacity);
        // A truncated result returns exactly `capacity`, so only a shorter length is the whole
        // path.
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

NativeString native_path_argument(const char* argument)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
    // With -1 as the input length, the count includes the terminating zero. A failed or empty
    // conversion (length ≤ 1) leaves a single zero, which is dropped below, so the result is
    // empty.
    NativeString path(static_cast<std::size_t>(length > 1 ? length : 1), L'\0');
    if (length > 1)
        MultiByteToWideChar(CP_ACP, 0, argument, -1, path.data(), length);
    path.resize(path.size() - 1);  // the terminating zero
    return path;
}

bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Pipes, consoles and character devices are refused.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return false;
    }
    static char buffer[READ_CHUNK_BYTES];
    for (;;) {
        DWORD length = 0;
        // A failed read and end of file (length 0) both end the loop, and the function still
        // returns true.
        if (!ReadFile(file, buffer, READ_CHUNK_BYTES, &length, nullptr) || length == 0)
            break;
        if (!consume(std::string_view(buffer, length)))
            break;
    }
    CloseHandle(file);
    return true;
}
