#include "host/local_listener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "host/private_files.h"

using LocalSocket = asio::local::stream_protocol::socket;

struct LocalListener {
    explicit LocalListener(asio::io_context& loop) : acceptor(loop) {}
    asio::local::stream_protocol::acceptor acceptor;
    int lock_fd = -1;
    // Held back for telling a client that the server is out of descriptors.
    int spare_fd = -1;
    std::string path;
    // The socket this server made: only that is removed at the end.
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

constexpr int LISTEN_QUEUE = 64;

std::string system_error(const std::string& what, int number = errno)
{
    return what + ": " + std::strerror(number);
}

// A path the socket may take: nothing there yet, or a socket (left over, as
// the lock says). Anything else is never removed.
bool path_is_free_for_socket(const std::string& path, std::string& error)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true;
        error = system_error(path);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        error = path + " exists and is not a socket: it is left as it is; choose another path with --socket";
        return false;
    }
    return true;
}

// One server per endpoint: the lock (NAME.lock) is held as long as the
// server runs, and dropped by the system however it ends. A socket without
// a holder of the lock is left over from a crash. The panel's file has a
// lock of its own (NAME.panel.lock), which a server on standard input takes
// too. `held_by_another` says what it means when another has it.
EndpointOpening take_lock(LocalListener& opened, const std::string& lock_path, const std::string& held_by_another,
                          std::string& error)
{
    opened.lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (opened.lock_fd < 0) {
        error = system_error(lock_path);
        return EndpointOpening::failed;
    }
    if (flock(opened.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        error = held ? held_by_another : system_error(lock_path);
        close(opened.lock_fd);
        opened.lock_fd = -1;
        return held ? EndpointOpening::in_use : EndpointOpening::failed;
    }
    return EndpointOpening::opened;
}

int open_spare()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

void LocalListenerFree::operator()(LocalListener* listener) const
{
    delete listener;
}

EndpointOpening open_local_listener(asio::io_context& loop, const std::string& name, LocalListenerHolder& listener,
                                    std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return EndpointOpening::failed;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    if (!folder_is_private(name, error)) {
        error += ": the socket must lie in a folder only you can enter; choose another with --socket";
        return EndpointOpening::failed;
    }
    if (!path_is_free_for_socket(name, error))
        return EndpointOpening::failed;
    LocalListenerHolder opened(new LocalListener(loop));
    opened->path = name;
    const EndpointOpening locked =
        take_lock(*opened, name + ".lock", "another setoutputs-serve listens on " + name, error);
    if (locked != EndpointOpening::opened)
        return locked;
    // Checked again under the lock: only a socket is ever removed.
    if (!path_is_free_for_socket(name, error)) {
        close(opened->lock_fd);
        return EndpointOpening::failed;
    }
    unlink(name.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Mode 0600 from the start: no moment in which another user may connect.
    const mode_t mask = umask(0177);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(fd, LISTEN_QUEUE) != 0) {
        error = system_error(name);
        if (fd >= 0)
            close(fd);
        close(opened->lock_fd);
        return EndpointOpening::failed;
    }
    asio::error_code assigned;
    opened->acceptor.assign(asio::local::stream_protocol(), fd, assigned);
    if (assigned) {
        error = name + ": " + assigned.message();
        close(fd);
        unlink(name.c_str());
        close(opened->lock_fd);
        return EndpointOpening::failed;
    }
    opened->acceptor.non_blocking(true, assigned);
    struct stat made {};
    if (lstat(name.c_str(), &made) == 0) {
        opened->device = made.st_dev;
        opened->inode = made.st_ino;
    }
    opened->spare_fd = open_spare();
    listener = std::move(opened);
    return EndpointOpening::opened;
}

EndpointOpening claim_panel_file(asio::io_context& loop, const std::string& name, LocalListenerHolder& claim,
                                 std::string& error)
{
    if (!folder_is_private(name, error))
        return EndpointOpening::failed;
    LocalListenerHolder opened(new LocalListener(loop));
    opened->path = name;
    const EndpointOpening locked = take_lock(*opened, name + ".panel.lock",
                                             "another setoutputs-serve keeps its panel's file beside " + name, error);
    if (locked == EndpointOpening::opened)
        claim = std::move(opened);
    return locked;
}

void accept_local_client(LocalListener& listener, std::function<void(Accepted accepted)> done)
{
    listener.acceptor.async_accept([done = std::move(done)](const asio::error_code& error, LocalSocket socket) {
        Accepted accepted;
        if (error) {
            accepted.error = error;
            accepted.out_of_descriptors = error == asio::error::no_descriptors || error.value() == ENFILE ||
                                          error == asio::error::no_buffer_space || error == asio::error::no_memory;
            done(std::move(accepted));
            return;
        }
        // The folder keeps other users out; the peer's credentials make sure.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid())
            accepted.rejected = "a client of user " + std::to_string(peer.uid) + " (process " +
                                std::to_string(peer.pid) + ")";
        accepted.client = std::make_unique<AsioByteStream<LocalSocket>>(std::move(socket));
        done(std::move(accepted));
    });
}

bool turn_away_local_client(LocalListener& listener, std::string_view line)
{
    if (listener.spare_fd >= 0) {
        close(listener.spare_fd);
        listener.spare_fd = -1;
    }
    const int fd = accept4(listener.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        static_cast<void>(send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
        // What the client sent already is read and dropped: closed with it
        // unread, the connection would be reset, and the line lost.
        shutdown(fd, SHUT_WR);
        char drain[4096];
        while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        close(fd);
    }
    listener.spare_fd = open_spare();
    return fd >= 0;
}

void close_local_listener(LocalListenerHolder& listener)
{
    if (!listener)
        return;
    asio::error_code ignored;
    listener->acceptor.close(ignored);
    // Removed only while it is still the socket this server made: not a file
    // put in its place, nor the socket of a server that came after it.
    struct stat now {};
    if (lstat(listener->path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == listener->device &&
        now.st_ino == listener->inode)
        unlink(listener->path.c_str());
    if (listener->lock_fd >= 0)
        close(listener->lock_fd);
    if (listener->spare_fd >= 0)
        close(listener->spare_fd);
    listener.reset();
}

namespace {

// One direction of standard input or output: waited on by the loop where the
// system can (a pipe, a terminal, a socket), else read or written at once,
// which never waits long (a file, /dev/null).
class StandardStream {
public:
    StandardStream(asio::io_context& loop, int fd, int flags) : loop_(loop), descriptor_(loop)
    {
        // A description of our own for a pipe or a terminal, so that making
        // it non-blocking does not touch the one the parent shares.
        struct stat status {};
        fstat(fd, &status);
        int own = -1;
        // Non-blocking from the start: a FIFO's open would otherwise wait for
        // a writer when the one it had is gone.
        if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))
            own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC | O_NONBLOCK);
        if (own < 0)
            own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        fd_ = own;
        asio::error_code error;
        if (fd_ >= 0)
            descriptor_.assign(fd_, error);
        pollable_ = fd_ >= 0 && !error;
    }
    ~StandardStream() { close(); }

    void read_some(asio::mutable_buffer buffer, ByteStream::ReadDone done)
    {
        if (pollable_) {
            descriptor_.async_read_some(buffer, std::move(done));
            return;
        }
        asio::post(loop_, [this, buffer, done = std::move(done)] {
            if (fd_ < 0) {
                done(asio::error::bad_descriptor, 0);
                return;
            }
            ssize_t length = -1;
            do
                length = ::read(fd_, buffer.data(), buffer.size());
            while (length < 0 && errno == EINTR);
            if (length > 0)
                done(asio::error_code(), static_cast<std::size_t>(length));
            else if (length == 0)
                done(asio::error::eof, 0);
            else
                done(asio::error_code(errno, asio::system_category()), 0);
        });
    }

    void write_all(asio::const_buffer bytes, ByteStream::WriteDone done)
    {
        if (pollable_) {
            asio::async_write(descriptor_, bytes,
                              [done = std::move(done)](const asio::error_code& error, std::size_t) { done(error); });
            return;
        }
        asio::post(loop_, [this, bytes, done = std::move(done)] {
            const char* data = static_cast<const char*>(bytes.data());
            std::size_t left = bytes.size();
            while (left > 0 && fd_ >= 0) {
                const ssize_t length = ::write(fd_, data, left);
                if (length < 0 && errno == EINTR)
                    continue;
                if (length <= 0) {
                    done(asio::error_code(errno, asio::system_category()));
                    return;
                }
                data += length;
                left -= static_cast<std::size_t>(length);
            }
            done(fd_ >= 0 ? asio::error_code() : asio::error::bad_descriptor);
        });
    }

    void close()
    {
        asio::error_code ignored;
        if (pollable_)
            descriptor_.close(ignored);  // closes fd_
        else if (fd_ >= 0)
            ::close(fd_);
        pollable_ = false;
        fd_ = -1;
    }

private:
    asio::io_context& loop_;
    asio::posix::stream_descriptor descriptor_;
    int fd_ = -1;
    bool pollable_ = false;
};

class StandardStreams : public ByteStream {
public:
    explicit StandardStreams(asio::io_context& loop)
        : in_(loop, STDIN_FILENO, O_RDONLY), out_(loop, STDOUT_FILENO, O_WRONLY)
    {
    }
    void read_some(asio::mutable_buffer buffer, ReadDone done) override { in_.read_some(buffer, std::move(done)); }
    void write_all(asio::const_buffer bytes, WriteDone done) override { out_.write_all(bytes, std::move(done)); }
    void close() override
    {
        in_.close();
        out_.close();
    }

private:
    StandardStream in_;
    StandardStream out_;
};

} // namespace

std::unique_ptr<ByteStream> open_standard_streams(asio::io_context& loop)
{
    return std::make_unique<StandardStreams>(loop);
}

void hold_tcp_port_alone(asio::ip::tcp::acceptor& acceptor, asio::error_code& error)
{
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
}
