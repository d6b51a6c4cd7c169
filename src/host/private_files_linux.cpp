#include "host/private_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_PRIVATE_FILE = 4096;

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t length = write(fd, text.data() + done, text.size() - done);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return false;
        done += static_cast<std::size_t>(length);
    }
    return true;
}

} // namespace

bool folder_is_private(const std::string& path, std::string& error)
{
    const std::string folder = folder_of(path);
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        const int failure = errno;
        error = folder + ": " + std::strerror(failure);
        errno = failure;  // ENOENT: no such folder
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
        error = "the folder " + folder + " is not your own or may be entered by other users (it must be a folder "
                "of yours with mode 0700)";
        errno = EACCES;
        return false;
    }
    return true;
}

bool random_bytes(unsigned char* bytes, std::size_t size, std::string& error)
{
    std::size_t have = 0;
    while (have < size) {
        const ssize_t length = getrandom(bytes + have, size - have, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0) {
            error = std::string("no random numbers from the system: ") + std::strerror(errno);
            return false;
        }
        have += static_cast<std::size_t>(length);
    }
    return true;
}

std::string panel_file_path(const std::string& endpoint)
{
    return endpoint + ".panel";
}

bool write_private_file(const std::string& path, const std::string& text, std::string& error)
{
    if (!folder_is_private(path, error))
        return false;
    // Written whole under another name, then put in place: a reader sees
    // the old file or the new one, never half of one.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = write_all(fd, text);
    const int write_error = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(written && closed ? errno : write_error);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

PrivateRead read_private_file(const std::string& path, std::string& text, std::string& error)
{
    if (!folder_is_private(path, error))
        return errno == ENOENT ? PrivateRead::missing : PrivateRead::refused;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int failure = errno;
        error = path + ": " + std::strerror(failure);
        return failure == ENOENT ? PrivateRead::missing : failure == ELOOP ? PrivateRead::refused : PrivateRead::failed;
    }
    struct stat status {};
    bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid() &&
                (status.st_mode & 077) == 0;
    text.clear();
    char buffer[MAX_PRIVATE_FILE + 1];
    ssize_t length = 0;
    while (ours && text.size() <= MAX_PRIVATE_FILE) {
        length = read(fd, buffer, MAX_PRIVATE_FILE + 1 - text.size());
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(length));
    }
    close(fd);
    if (!ours) {
        error = path + " is not your own file, or others may read it: it is not used";
        return PrivateRead::refused;
    }
    if (length < 0) {
        error = path + ": " + std::strerror(errno);
        return PrivateRead::failed;
    }
    if (text.size() > MAX_PRIVATE_FILE) {
        error = path + " is longer than " + std::to_string(MAX_PRIVATE_FILE) + " bytes: not a file of ours";
        return PrivateRead::failed;
    }
    return PrivateRead::read;
}

void remove_private_file(const std::string& path, const std::string& text)
{
    std::string now;
    std::string ignored;
    if (read_private_file(path, now, ignored) == PrivateRead::read && now == text)
        unlink(path.c_str());
}
