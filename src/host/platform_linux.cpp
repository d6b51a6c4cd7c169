#include "host/platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::size_t MAX_PATH_BYTES = 1 << 20;
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
}

bool executable_path(NativeString& path)
{
    for (std::size_t capacity = 256; capacity <= MAX_PATH_BYTES; capacity *= 2) {
        path.resize(capacity);
        const ssize_t length = readlink("/proc/self/exe", path.data(), capacity);
        if (length < 0)
            return false;
        // readlink truncates silently: only a result shorter than the buffer
        // is known to be whole.
        if (static_cast<std::size_t>(length) < capacity) {
            path.resize(static_cast<std::size_t>(length));
            return true;
        }
    }
    return false;
}

bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume)
{
    // Non-blocking, so that a FIFO in the file's place cannot hold the run.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[READ_CHUNK_BYTES];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0 || !consume(std::string_view(buffer, static_cast<std::size_t>(length))))
            break;
    }
    close(fd);
    return true;
}

std::string display_text(std::wstring_view text)
{
    // wchar_t is UTF-32 here.
    std::string utf8;
    for (wchar_t wide : text) {
        auto c = static_cast<std::uint32_t>(wide);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

std::string display_path(const NativeString& path)
{
    return path;
}

std::string controller_open_advice(int error_number)
{
    if (error_number == EACCES || error_number == EPERM)
        return "This user may not open the controller's hidraw node. Install the udev rule that comes with "
               "setoutputs (README, section \"Linux\"), then unplug the controller and plug it in again; "
               "or run setoutputs as root.";
    if (error_number == EBUSY)
        return "Another program holds the controller. Close it and try again.";
    return "Unplug the controller and plug it in again. If that does not help, look at the kernel's messages "
           "(dmesg) for the controller.";
}

std::unique_ptr<Registry> system_registry()
{
    return nullptr;
}

bool console_closes_on_exit()
{
    return false;
}
