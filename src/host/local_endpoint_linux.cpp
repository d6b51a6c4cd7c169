#include "host/local_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/private_files.h"

namespace {

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool socket_address(const std::string& path, sockaddr_un& address, std::string& error)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string default_endpoint_name(std::string& note)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/setoutputs.sock";
    // No runtime folder (a session without systemd-logind, a cron job): a
    // folder of this user's own in /tmp, made private.
    const std::string folder = "/tmp/setoutputs-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        note = system_error(folder);
    else
        note = "XDG_RUNTIME_DIR is not set: the socket is in " + folder;
    return folder + "/setoutputs.sock";
}

Connecting connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error)
{
    sockaddr_un address;
    if (!socket_address(name, address, error))
        return Connecting::no_server;
    // Another user who made the folder first could have put a socket of
    // theirs there and would receive every state.
    if (!folder_is_private(name, error))
        return errno == ENOENT ? Connecting::no_server : Connecting::untrusted;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = system_error(name);
        if (fd >= 0)
            close(fd);
        return Connecting::no_server;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        error = "the server on " + name + " runs as user " + std::to_string(peer.uid) + ", not as you";
        close(fd);
        return Connecting::untrusted;
    }
    connection = LocalConnection{fd, fd};
    // Asked now, while the socket holds the server: its id cannot yet
    // belong to another process. A pidfd is readable once it has ended.
    const long server = syscall(SYS_pidfd_open, peer.pid, 0);
    if (server >= 0)
        connection.server_process = server;
    connection.server_id = peer.pid;
    return Connecting::connected;
}

LocalConnection standard_streams()
{
    return LocalConnection{STDIN_FILENO, STDOUT_FILENO};
}

long read_connection(const LocalConnection& connection, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t length = read(static_cast<int>(connection.in), buffer, size);
        if (length < 0 && errno == EINTR)
            continue;
        return static_cast<long>(length);
    }
}

bool write_connection(const LocalConnection& connection, std::string_view bytes)
{
    const int fd = static_cast<int>(connection.out);
    while (!bytes.empty()) {
        // send() on sockets, so that a client gone away is an error and not
        // a SIGPIPE; write() on standard output.
        ssize_t length = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (length < 0 && errno == ENOTSOCK)
            length = write(fd, bytes.data(), bytes.size());
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

void close_connection(LocalConnection& connection)
{
    if (connection.in >= 0)
        close(static_cast<int>(connection.in));
    if (connection.out >= 0 && connection.out != connection.in)
        close(static_cast<int>(connection.out));
    if (connection.server_process >= 0)
        close(static_cast<int>(connection.server_process));
    connection = LocalConnection{};
}

namespace {

// Neither gone nor ended and waiting for its parent (a zombie).
bool process_alive(pid_t process)
{
    if (kill(process, 0) != 0 && errno == ESRCH)
        return false;
    const std::string stat = "/proc/" + std::to_string(process) + "/stat";
    std::FILE* file = std::fopen(stat.c_str(), "r");
    if (file == nullptr)
        return errno != ENOENT;
    char line[512] = {};
    const std::size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    // "PID (NAME) STATE ...": the name may hold anything, the state follows
    // its last parenthesis.
    const char* end_of_name = std::strrchr(line, ')');
    return !(length > 0 && end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'Z');
}

} // namespace

bool wait_for_server_end(const LocalConnection& connection, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (connection.server_process < 0) {
        // No pidfd (an older kernel, a filter on system calls): its id is
        // looked at until it is gone; within the few seconds of an end, it
        // is not given to another process.
        if (connection.server_id <= 0)
            return false;
        while (process_alive(static_cast<pid_t>(connection.server_id))) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            poll(nullptr, 0, 20);
        }
        return true;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd ended{static_cast<int>(connection.server_process), POLLIN, 0};
        const int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}
