#include "host/local_listener.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include "host/pipe_names_windows.h"
#include "host/user_security_windows.h"

using PipeStream = asio::windows::stream_handle;

struct LocalListener {
    explicit LocalListener(asio::io_context& context) : loop(context) {}
    asio::io_context& loop;
    std::wstring name;
    HANDLE mutex = nullptr;  // one server per pipe name
    PSECURITY_DESCRIPTOR security = nullptr;
    // The instance the next client connects to.
    std::unique_ptr<PipeStream> pending;
    // The instance a client is being waited on, closed to end the wait.
    std::weak_ptr<std::unique_ptr<PipeStream>> pending_wait;
    bool first = true;
    // A wait that completes once the listener is gone does nothing with it.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

namespace {

// A new instance of the pipe, for overlapped I/O on the loop. The first
// claims the name, so that no other process can have made it first and
// listen in; remote clients are turned away.
HANDLE new_instance(LocalListener& listener)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, listener.security, FALSE};
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (listener.first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = CreateNamedPipeW(listener.name.c_str(), mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, &attributes);
    if (pipe != INVALID_HANDLE_VALUE)
        listener.first = false;
    return pipe;
}

// One server per pipe name, also where FILE_FLAG_FIRST_PIPE_INSTANCE is not
// enforced (Wine): a mutex named after the pipe (`kind` "serve"), in this
// session. The panel's file has a mutex of its own (`kind` "panel"), which a
// server on standard input takes too. `held_by_another` says what it means when another
// has it.
EndpointOpening take_lock(LocalListener& opened, const std::string& name, const wchar_t* kind,
                          const std::string& held_by_another, std::string& error)
{
    opened.name = pipe_path(name);
    std::wstring mutex_name = L"Local\\setoutputs-" + std::wstring(kind) + L"-";
    for (wchar_t c : opened.name.substr(std::size(PIPE_PREFIX) - 1))
        mutex_name.push_back(c == L'\\' ? L'_' : c);
    opened.mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    if (opened.mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD failure = GetLastError();
        if (opened.mutex != nullptr)
            CloseHandle(opened.mutex);
        opened.mutex = nullptr;
        if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_ACCESS_DENIED) {
            error = held_by_another;
            return EndpointOpening::in_use;
        }
        error = pipe_error(name, failure);
        return EndpointOpening::failed;
    }
    return EndpointOpening::opened;
}

} // namespace

void LocalListenerFree::operator()(LocalListener* listener) const
{
    delete listener;
}

EndpointOpening open_local_listener(asio::io_context& loop, const std::string& name, LocalListenerHolder& listener,
                                    std::string& error)
{
    LocalListenerHolder opened(new LocalListener(loop));
    const EndpointOpening locked =
        take_lock(*opened, name, L"serve", "another setoutputs-serve listens on " + name, error);
    if (locked != EndpointOpening::opened)
        return locked;
    opened->security = user_only_security(error);
    HANDLE pipe = opened->security != nullptr ? new_instance(*opened) : INVALID_HANDLE_VALUE;
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        const bool taken = failure == ERROR_ACCESS_DENIED || failure == ERROR_PIPE_BUSY;
        if (opened->security != nullptr)
            error = taken ? "the pipe " + name + " is held by another program" : pipe_error(name, failure);
        LocalFree(opened->security);
        ReleaseMutex(opened->mutex);
        CloseHandle(opened->mutex);
        return taken ? EndpointOpening::in_use : EndpointOpening::failed;
    }
    opened->pending = std::make_unique<PipeStream>(loop, pipe);
    listener = std::move(opened);
    return EndpointOpening::opened;
}

EndpointOpening claim_panel_file(asio::io_context& loop, const std::string& name, LocalListenerHolder& claim,
                                 std::string& error)
{
    LocalListenerHolder opened(new LocalListener(loop));
    const EndpointOpening locked = take_lock(*opened, name, L"panel",
                                             "another setoutputs-serve keeps its panel's file beside " + name, error);
    if (locked == EndpointOpening::opened)
        claim = std::move(opened);
    return locked;
}

void accept_local_client(LocalListener& listener, std::function<void(Accepted accepted)> done)
{
    if (!listener.pending) {
        HANDLE pipe = new_instance(listener);
        if (pipe == INVALID_HANDLE_VALUE) {
            Accepted accepted;
            accepted.error = asio::error_code(static_cast<int>(GetLastError()), asio::system_category());
            asio::post(listener.loop, [done = std::move(done), accepted = std::move(accepted)]() mutable {
                done(std::move(accepted));
            });
            return;
        }
        listener.pending = std::make_unique<PipeStream>(listener.loop, pipe);
    }
    // The instance goes with the wait: the client gets it, or it is closed.
    auto instance = std::make_shared<std::unique_ptr<PipeStream>>(std::move(listener.pending));
    asio::windows::overlapped_ptr wait(
        listener.loop, [&listener, alive = std::weak_ptr<int>(listener.alive), instance,
                        done = std::move(done)](const asio::error_code& error, std::size_t) mutable {
            Accepted accepted;
            if (error == asio::error::operation_aborted || !alive.lock()) {
                accepted.error = asio::error::operation_aborted;
                done(std::move(accepted));
                return;
            }
            if (error) {
                // A client that came and went before it was taken: the next
                // one is waited for on a fresh instance.
                accept_local_client(listener, std::move(done));
                return;
            }
            // The pipe's security keeps other users out; the client's own
            // user makes sure (an administrator may open any pipe).
            ULONG client_id = 0;
            if (!GetNamedPipeClientProcessId((*instance)->native_handle(), &client_id) ||
                !process_is_this_user(client_id))
                accepted.rejected = "a client of another user (process " + std::to_string(client_id) + ")";
            accepted.client = std::make_unique<AsioByteStream<PipeStream>>(std::move(**instance));
            done(std::move(accepted));
        });
    const BOOL connected = ConnectNamedPipe((*instance)->native_handle(), wait.get());
    const DWORD failure = GetLastError();
    if (!connected && failure == ERROR_PIPE_CONNECTED) {
        wait.complete(asio::error_code(), 0);
    } else if (!connected && failure != ERROR_IO_PENDING) {
        wait.complete(asio::error_code(static_cast<int>(failure), asio::system_category()), 0);
    } else {
        wait.release();
        listener.pending_wait = instance;
    }
}

bool turn_away_local_client(LocalListener&, std::string_view)
{
    // A named pipe's instances are not file descriptors: there is nothing
    // to run out of here.
    return false;
}

void close_local_listener(LocalListenerHolder& listener)
{
    if (!listener)
        return;
    if (auto waiting = listener->pending_wait.lock()) {
        if (*waiting) {
            asio::error_code ignored;
            (*waiting)->close(ignored);
        }
    }
    listener->pending.reset();
    LocalFree(listener->security);
    if (listener->mutex != nullptr) {
        ReleaseMutex(listener->mutex);
        CloseHandle(listener->mutex);
    }
    listener.reset();
}

namespace {

// One direction of standard input or output, which may be a console, a
// file or an anonymous pipe: none of them can be waited on by the loop, so
// a thread of its own makes each call and hands the result to the loop.
// Closing cancels a call under way (CancelSynchronousIo) and joins it.
class BlockingDirection {
public:
    using Call = std::function<void()>;

    BlockingDirection() : thread_([this] { run(); }) {}
    ~BlockingDirection() { stop(); }

    void call(Call work)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            work_ = std::move(work);
        }
        changed_.notify_all();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && !thread_.joinable())
                return;
            stopping_ = true;
        }
        changed_.notify_all();
        // A read of a console or a pipe waits until cancelled.
        while (thread_.joinable()) {
            HANDLE self = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (finished_)
                    break;
                self = self_;
            }
            if (self != nullptr)
                CancelSynchronousIo(self);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (thread_.joinable())
            thread_.join();
        if (self_ != nullptr)
            CloseHandle(self_);
        self_ = nullptr;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A handle to this thread that another may cancel its call with.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self_, THREAD_TERMINATE, FALSE, 0);
        for (;;) {
            changed_.wait(lock, [this] { return work_ || stopping_; });
            if (stopping_)
                break;
            Call work = std::move(work_);
            work_ = nullptr;
            lock.unlock();
            work();
            lock.lock();
        }
        finished_ = true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Call work_;
    bool stopping_ = false;
    bool finished_ = false;
    HANDLE self_ = nullptr;
    std::thread thread_;
};

class StandardStreams : public ByteStream {
public:
    explicit StandardStreams(asio::io_context& loop)
        : loop_(loop), in_(GetStdHandle(STD_INPUT_HANDLE)), out_(GetStdHandle(STD_OUTPUT_HANDLE))
    {
    }
    ~StandardStreams() override { close(); }

    void read_some(asio::mutable_buffer buffer, ReadDone done) override
    {
        reader_.call([this, buffer, done = std::move(done)] {
            DWORD length = 0;
            const DWORD wanted = buffer.size() > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(buffer.size());
            asio::error_code error;
            if (!ReadFile(in_, buffer.data(), wanted, &length, nullptr)) {
                const DWORD failure = GetLastError();
                error = failure == ERROR_BROKEN_PIPE ? asio::error::eof
                                                     : asio::error_code(static_cast<int>(failure), asio::system_category());
            } else if (length == 0) {
                error = asio::error::eof;
            }
            asio::post(loop_, [done, error, length] { done(error, length); });
        });
    }

    void write_all(asio::const_buffer bytes, WriteDone done) override
    {
        writer_.call([this, bytes, done = std::move(done)] {
            const char* data = static_cast<const char*>(bytes.data());
            std::size_t left = bytes.size();
            asio::error_code error;
            while (left > 0) {
                DWORD length = 0;
                const DWORD wanted = left > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(left);
                if (!WriteFile(out_, data, wanted, &length, nullptr) || length == 0) {
                    error = asio::error_code(static_cast<int>(GetLastError()), asio::system_category());
                    break;
                }
                data += length;
                left -= length;
            }
            asio::post(loop_, [done, error] { done(error); });
        });
    }

    void close() override
    {
        reader_.stop();
        writer_.stop();
    }

private:
    asio::io_context& loop_;
    HANDLE in_;
    HANDLE out_;
    BlockingDirection reader_;
    BlockingDirection writer_;
};

} // namespace

std::unique_ptr<ByteStream> open_standard_streams(asio::io_context& loop)
{
    return std::make_unique<StandardStreams>(loop);
}

namespace {

// SO_EXCLUSIVEADDRUSE, as an option Asio can set.
struct ExclusiveAddressUse {
    int value = 1;
    template <typename Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <typename Protocol> int name(const Protocol&) const { return SO_EXCLUSIVEADDRUSE; }
    template <typename Protocol> const void* data(const Protocol&) const { return &value; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof value; }
};

} // namespace

void hold_tcp_port_alone(asio::ip::tcp::acceptor& acceptor, asio::error_code& error)
{
    acceptor.set_option(ExclusiveAddressUse{}, error);
}
