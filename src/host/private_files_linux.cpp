#include "host/private_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the folder itself, no link, when it is this user's (or, with
// `root_may_own`, root's) and its mode has none of the `others` bits. Every
// file in it is then reached through this descriptor, so that the folder
// checked is the folder used, whoever changes the path above it meanwhile.
// -1, with `error` and errno (ENOENT: no such folder), otherwise.
int open_checked_folder(const std::string& folder, mode_t others, bool root_may_own, std::string& error)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int failure = errno;
        error = folder + ": " + std::strerror(failure);
        errno = failure;
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || (status.st_uid != getuid() && !(root_may_own && status.st_uid == 0)) ||
        (status.st_mode & others) != 0) {
        close(fd);
        error = others == 077 ? "the folder " + folder + " is not your own or may be entered by other users (it "
                                "must be a folder of yours with mode 0700)"
                              : "the folder " + folder + " is not your own, or other users may write in it";
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Writes the text whole under another name in the folder, then puts it in
// place: a reader sees the old file or the new one, never half of one.
// `durable`: the file and its rename are on the disk before it returns, so
// that a power cut too leaves one or the other. The other name is NAME.new,
// made afresh (one left by a process killed in the middle goes first).
bool replace_in_folder(int folder, const std::string& path, const std::string& text, bool durable,
                       std::string& error)
{
    const std::string name = name_of(path);
    const std::string temporary = name + ".new";
    unlinkat(folder, temporary.c_str(), 0);
    const int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool done = write_all(fd, text) && (!durable || fsync(fd) == 0);
    int failure = errno;
    if (close(fd) != 0 && done) {
        failure = errno;
        done = false;
    }
    if (done && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        failure = errno;
        done = false;
    }
    if (done && durable && fsync(folder) != 0 && errno != EINVAL) {
        failure = errno;
        done = false;
    }
    if (!done) {
        error = path + ": " + std::strerror(failure);
        unlinkat(folder, temporary.c_str(), 0);
    }
    return done;
}

// Reads the file NAME in the folder, up to `limit` bytes, when it is a
// regular file (no link) of this user's whose mode has none of the `others`
// bits, which let others `what` it.
PrivateRead read_checked(int folder, const std::string& path, std::size_t limit, mode_t others, const char* what,
                         std::string& text, std::string& error)
{
    const int fd = openat(folder, name_of(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int failure = errno;
        error = path + ": " + std::strerror(failure);
        return failure == ENOENT ? PrivateRead::missing : failure == ELOOP ? PrivateRead::refused : PrivateRead::failed;
    }
    struct stat status {};
    const bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid() &&
                      (status.st_mode & others) == 0;
    text.clear();
    std::string buffer(std::min<std::size_t>(limit + 1, 64 * 1024), '\0');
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
        error = path + " is not your own file, or others may " + what + " it: it is not used";
        return PrivateRead::refused;
    }
    if (length < 0) {
        error = path + ": " + std::strerror(failure);
        return PrivateRead::failed;
    }
    if (text.size() > limit) {
        error = path + " is longer than " + std::to_string(limit) + " bytes: not a file of ours";
        return PrivateRead::failed;
    }
    return PrivateRead::read;
}

// Reads a file of the user's in a checked folder.
PrivateRead read_in_folder(const std::string& path, std::size_t limit, mode_t others, bool root_may_own,
                           const char* what, std::string& text, std::string& error)
{
    const int folder = open_checked_folder(folder_of(path), others, root_may_own, error);
    if (folder < 0)
        return errno == ENOENT ? PrivateRead::missing : PrivateRead::refused;
    const PrivateRead read = read_checked(folder, path, limit, others, what, text, error);
    close(folder);
    return read;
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
    const int folder = open_checked_folder(folder_of(path), 077, false, error);
    if (folder < 0)
        return false;
    const bool written = replace_in_folder(folder, path, text, false, error);
    close(folder);
    return written;
}

PrivateRead read_private_file(const std::string& path, std::string& text, std::string& error)
{
    return read_in_folder(path, MAX_PRIVATE_FILE, 077, false, "read", text, error);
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
    // A relative XDG_STATE_HOME is ignored, as freedesktop.org's base directories say.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/setoutputs/state";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/setoutputs/state";
    return "";
}

PrivateRead read_own_file(const std::string& path, std::size_t limit, std::string& text, std::string& error)
{
    return read_in_folder(path, limit, 022, true, "write", text, error);
}

bool replace_file_durably(const std::string& path, const std::string& text, std::string& error)
{
    make_folders(folder_of(path));
    const int folder = open_checked_folder(folder_of(path), 022, true, error);
    if (folder < 0)
        return false;
    const bool written = replace_in_folder(folder, path, text, true, error);
    close(folder);
    return written;
}

bool set_file_aside(const std::string& path, std::string& error)
{
    const int folder = open_checked_folder(folder_of(path), 022, true, error);
    if (folder < 0)
        return false;
    const std::string name = name_of(path);
    const bool renamed = renameat(folder, name.c_str(), folder, (name + ".bad").c_str()) == 0;
    if (!renamed)
        error = path + ": " + std::strerror(errno);
    close(folder);
    return renamed;
}

FileClaim::~FileClaim()
{
    if (lock_ >= 0)
        close(static_cast<int>(lock_));
}

ClaimOutcome FileClaim::claim(const std::string& path, std::string& error)
{
    make_folders(folder_of(path));
    const int folder = open_checked_folder(folder_of(path), 022, true, error);
    if (folder < 0)
        return errno == EACCES ? ClaimOutcome::refused : ClaimOutcome::failed;
    const std::string name = name_of(path) + ".lock";
    const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int failure = errno;
    close(folder);
    if (fd < 0) {
        error = path + ".lock: " + std::strerror(failure);
        return ClaimOutcome::failed;
    }
    // A lock of the open file, not of its name: none is left behind by a
    // process that was killed.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno;
        if (failure == EINTR)
            continue;
        close(fd);
        error = path + ".lock: " + std::strerror(failure);
        return failure == EWOULDBLOCK ? ClaimOutcome::taken : ClaimOutcome::failed;
    }
    lock_ = fd;
    return ClaimOutcome::held;
}
