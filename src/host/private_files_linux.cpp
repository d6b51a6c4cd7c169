#include "host/private_files.h"

#include <algorithm>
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

// Whether no user but this one (or root) may change what the folder holds.
bool folder_is_safe(const std::string& folder, std::string& error)
{
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        const int failure = errno;
        error = folder + ": " + std::strerror(failure);
        errno = failure;
        return false;
    }
    if (!S_ISDIR(status.st_mode) || (status.st_uid != getuid() && status.st_uid != 0) ||
        (status.st_mode & 022) != 0) {
        error = "the folder " + folder + " is not your own, or other users may write in it";
        errno = EACCES;
        return false;
    }
    return true;
}

// Writes the text whole under another name, then puts it in place: a
// reader sees the old file or the new one, never half of one. `durable`:
// the file and its rename are on the disk before it returns, so that a
// power cut too leaves one or the other.
bool replace_file(const std::string& path, const std::string& text, bool durable, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool done = write_all(fd, text) && (!durable || fsync(fd) == 0);
    int failure = errno;
    done = close(fd) == 0 && done;
    if (done) {
        done = rename(temporary.c_str(), path.c_str()) == 0;
        failure = errno;
    }
    if (!done) {
        error = path + ": " + std::strerror(failure);
        unlink(temporary.c_str());
        return false;
    }
    if (durable) {
        const int folder_fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            fsync(folder_fd);
            close(folder_fd);
        }
    }
    return true;
}

// Makes the folder and any missing folder above it, for this user alone.
void make_folders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        mkdir(folder.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos)
            return;
    }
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
    return folder_is_private(path, error) && replace_file(path, text, false, error);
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

std::string default_state_file_path()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // The base directory specification: a relative path is to be ignored.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/setoutputs/state";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/setoutputs/state";
    return "";
}

PrivateRead read_own_file(const std::string& path, std::size_t limit, std::string& text, std::string& error)
{
    if (!folder_is_safe(folder_of(path), error))
        return errno == ENOENT ? PrivateRead::missing : PrivateRead::refused;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int failure = errno;
        error = path + ": " + std::strerror(failure);
        return failure == ENOENT ? PrivateRead::missing : failure == ELOOP ? PrivateRead::refused : PrivateRead::failed;
    }
    struct stat status {};
    const bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid() &&
                      (status.st_mode & 022) == 0;
    text.clear();
    std::string buffer(64 * 1024, '\0');
    ssize_t length = 0;
    while (ours && text.size() <= limit) {
        length = read(fd, buffer.data(), std::min(buffer.size(), limit + 1 - text.size()));
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(length));
    }
    const int failure = errno;
    close(fd);
    if (!ours) {
        error = path + " is not your own file, or others may write it: it is not used";
        return PrivateRead::refused;
    }
    if (length < 0) {
        error = path + ": " + std::strerror(failure);
        return PrivateRead::failed;
    }
    if (text.size() > limit) {
        error = path + " is longer than " + std::to_string(limit) + " bytes";
        return PrivateRead::failed;
    }
    return PrivateRead::read;
}

bool replace_file_durably(const std::string& path, const std::string& text, std::string& error)
{
    const std::string folder = folder_of(path);
    make_folders(folder);
    return folder_is_safe(folder, error) && replace_file(path, text, true, error);
}

bool set_file_aside(const std::string& path, std::string& error)
{
    if (rename(path.c_str(), (path + ".bad").c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
