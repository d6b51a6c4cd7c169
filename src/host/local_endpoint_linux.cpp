#include "host/local_endpoint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

struct LocalEndpoint {
    int socket_fd = -1;
    int lock_fd = -1;
    std::string path;
};

namespace {

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Only this user may enter the folder: owned by us, a real folder, closed to
// group and others.
bool folder_is_private(const std::string& folder, std::string& error)
{
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        error = system_error(folder);
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
        error = "the folder " + folder + " may be entered by other users (or is not this user's own folder); "
                "the socket must lie in a folder only you can enter (mode 0700): choose another with --socket";
        return false;
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

void LocalEndpointFree::operator()(LocalEndpoint* endpoint) const
{
    delete endpoint;
}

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

EndpointOpening open_local_endpoint(const std::string& name, LocalEndpointHolder& endpoint,
                                    std::string& error)
{
    sockaddr_un address;
    if (!socket_address(name, address, error) || !folder_is_private(folder_of(name), error))
        return EndpointOpening::failed;
    LocalEndpointHolder opened(new LocalEndpoint);
    opened->path = name;
    // One server per endpoint: the lock is held as long as the server runs,
    // and dropped by the system however it ends. A socket file without a
    // holder of the lock is left over from a crash.
    const std::string lock_path = name + ".lock";
    opened->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (opened->lock_fd < 0) {
        error = system_error(lock_path);
        return EndpointOpening::failed;
    }
    if (flock(opened->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        error = held ? "another setoutputs-serve listens on " + name : system_error(lock_path);
        close(opened->lock_fd);
        return held ? EndpointOpening::in_use : EndpointOpening::failed;
    }
    unlink(name.c_str());
    opened->socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Mode 0600 from the start: no moment in which another user may connect.
    const mode_t mask = umask(0177);
    const bool bound = opened->socket_fd >= 0 &&
                       bind(opened->socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(opened->socket_fd, 16) != 0) {
        error = system_error(name);
        if (opened->socket_fd >= 0)
            close(opened->socket_fd);
        close(opened->lock_fd);
        return EndpointOpening::failed;
    }
    endpoint = std::move(opened);
    return EndpointOpening::opened;
}

bool accept_local_connection(LocalEndpoint& endpoint, LocalConnection& connection, std::string& rejected)
{
    for (;;) {
        const int fd = accept4(endpoint.socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return false;  // woken for the end (or the socket is gone)
        }
        // The folder keeps other users out; the peer's credentials make sure.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
            rejected = "a client of user " + std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) + ")";
            close(fd);
            connection = LocalConnection{};
            return true;
        }
        connection = LocalConnection{fd, fd};
        return true;
    }
}

void wake_local_endpoint(LocalEndpoint& endpoint)
{
    shutdown(endpoint.socket_fd, SHUT_RDWR);
}

void close_local_endpoint(LocalEndpointHolder& endpoint)
{
    if (!endpoint)
        return;
    unlink(endpoint->path.c_str());
    close(endpoint->socket_fd);
    close(endpoint->lock_fd);
    endpoint.reset();
}

bool connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error)
{
    sockaddr_un address;
    if (!socket_address(name, address, error))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = system_error(name);
        if (fd >= 0)
            close(fd);
        return false;
    }
    connection = LocalConnection{fd, fd};
    return true;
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

void interrupt_connection(const LocalConnection& connection)
{
    shutdown(static_cast<int>(connection.in), SHUT_RDWR);
}

void close_connection(LocalConnection& connection)
{
    if (connection.in >= 0)
        close(static_cast<int>(connection.in));
    if (connection.out >= 0 && connection.out != connection.in)
        close(static_cast<int>(connection.out));
    connection = LocalConnection{};
}
