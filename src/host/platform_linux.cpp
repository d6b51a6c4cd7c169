/*
 * Linux versions of the platform calls. The executable's path is read from the /proc/self/exe link
 * with a buffer that doubles until the result fits. Arguments are used as raw bytes. A file is
 * opened non-blocking, checked to be regular, and streamed to the callback in 64 KiB chunks.
 */
#include "host/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::size_t MAX_PATH_BYTES = 1 << 20;
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
}

bool executable_path(NativeString& path)
{
    // Capacities run 256, 512, … up to 1 MiB, which is 13 passes. A path still not whole after
    // that gives false.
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

NativeString native_path_argument(const char* argument)
{
    return argument;
}

bool read_file_shared(const NativeString& path, const std::function<bool(std::string_view)>& consume)
{
    // Non-blocking, so that a FIFO in the file's place cannot hold the run.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat status {};
    // The check is made on the descriptor already opened, so the file checked is the file that is
    // read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[READ_CHUNK_BYTES];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        // A read of 0 (end of file) and a read error other than EINTR both end the loop. The
        // function still returns true, because true only says that the file was opened.
        if (length <= 0 || !consume(std::string_view(buffer, static_cast<std::size_t>(length))))
            break;
    }
    close(fd);
    return true;
}
