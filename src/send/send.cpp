#include "send/send.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/browser.h"
#include "host/local_endpoint.h"
#include "host/private_files.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-send [OPTIONS] [--to NAME] STATE | OUTPUT.SIGNAL=V...\n"
    "       setoutputs-send [OPTIONS] --list\n"
    "       setoutputs-send [OPTIONS] --lines\n"
    "       setoutputs-send [OPTIONS] --stop\n"
    "       setoutputs-send [--socket PATH] --panel [--open]\n"
    "Hands STATE (digits 0-9, as setoutputs takes them) to the running\n"
    "setoutputs-serve: for every controller, or with --to for the one whose\n"
    "serial number or path is NAME. OUTPUT.SIGNAL=V (OUTPUT 1-32, SIGNAL 1\n"
    "or 2, V 0 or 1; OUTPUT=D with D 0-3 for both signals) sets only those\n"
    "signals and keeps the others; several may follow each other, as one\n"
    "argument with spaces or as several. OUTPUT.SIGNAL=V/DURATION is a pulse\n"
    "(V now, the other value after DURATION, 10ms to 24h, such as 500ms or 2s;\n"
    "OUTPUT=D/DURATION: both off after), OUTPUT.SIGNAL=blink[/ON[,OFF]] a\n"
    "blink until the signal is set again: the server keeps the time, whatever\n"
    "this program does next. --list prints the controllers the server\n"
    "holds, each with its state. --lines sends each line of standard input\n"
    "as a request, on one connection, and prints every reply. --stop ends the\n"
    "server, as SIGTERM does, and returns once it has ended. --panel prints\n"
    "the address of the server's panel (started with --http), with its\n"
    "secret; --open opens it in the browser too.\n"
    "\n"
    "Options: --socket PATH  the server's socket (Windows: pipe name)\n"
    "         --timeout SECONDS  the longest wait for a reply (default 5,\n"
    "                            from 0.001 to 86400)\n"
    "\n"
    "Only a server of your own is sent anything: its socket must lie in a\n"
    "folder of yours that nobody else may enter, and the server must run as\n"
    "you.\n"
    "\n"
    "Exit status: 0 done, 1 no server or no reply in time (with --stop, also\n"
    "a server that did not end in time), 2 refused (the reason on standard\n"
    "error; with --lines, any request refused; also a server that is not\n"
    "your own), 64 for a usage error.\n";

constexpr double DEFAULT_TIMEOUT_SECONDS = 5;
constexpr double MIN_TIMEOUT_SECONDS = 0.001;
constexpr double MAX_TIMEOUT_SECONDS = 24 * 3600;

// Ends the process when a reply is awaited for longer than the limit: a
// server that accepts and never answers must not keep a script waiting for
// ever. A thread of its own, so that it also bounds a connect or a write
// that blocks.
class ReplyWatch {
public:
    ReplyWatch(std::chrono::milliseconds limit, std::string endpoint, std::FILE* err)
        : limit_(limit), endpoint_(std::move(endpoint)), err_(err), thread_([this] { run(); })
    {
    }
    ~ReplyWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

    // From now, a reply is awaited (the limit starts again) or none is.
    void awaiting(bool yes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            awaiting_ = yes;
            deadline_ = std::chrono::steady_clock::now() + limit_;
        }
        changed_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!awaiting_) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = deadline_;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !stopping_ && awaiting_ &&
                deadline_ == deadline) {
                std::fprintf(err_, "setoutputs-send: no server: no reply from %s within %.3g s\n", endpoint_.c_str(),
                             static_cast<double>(limit_.count()) / 1000.0);
                std::fflush(nullptr);
                std::_Exit(SEND_NO_SERVER);
            }
        }
    }

    const std::chrono::milliseconds limit_;
    const std::string endpoint_;
    std::FILE* const err_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool awaiting_ = true;  // from the start: the connect is bounded too
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + limit_;
    std::thread thread_;
};

// A number of seconds, from a millisecond to a day.
bool read_seconds(const char* text, double& seconds)
{
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    return end != text && *end == '\0' && seconds >= MIN_TIMEOUT_SECONDS && seconds <= MAX_TIMEOUT_SECONDS;
}

std::chrono::milliseconds watch_limit(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// One reply line, or false when the connection ended first.
bool read_line(const LocalConnection& connection, std::string& pending, std::string& line)
{
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char buffer[4096];
        const long length = read_connection(connection, buffer, sizeof buffer);
        if (length <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(length));
    }
}

// What the reply reader shares with the sender.
struct ReplyCount {
    std::mutex mutex;
    std::condition_variable changed;
    long sent = 0;
    long answered = 0;
    bool closed = false;
    bool refused = false;
};

// Standard input to the server as it comes, the replies to `out` from a
// thread of their own, so that neither side waits on a full buffer. Every
// request but an empty line gets one final reply line ("ok ..." or
// "error: ..."): once all have come, the work is done. While a reply is
// awaited, `watch` bounds the wait; a quiet input is not. The reader is
// then left to end with the process: a read on a pipe cannot be interrupted
// on every system.
int send_lines(const LocalConnection& connection, std::FILE* out, const std::shared_ptr<ReplyWatch>& watch)
{
    auto count = std::make_shared<ReplyCount>();
    watch->awaiting(false);
    std::thread([connection, out, count, watch] {
        std::string pending;
        std::string line;
        while (read_line(connection, pending, line)) {
            std::fprintf(out, "%s\n", line.c_str());
            const bool error = line.rfind("error:", 0) == 0;
            if (error || line.rfind("ok ", 0) == 0) {
                std::fflush(out);
                std::lock_guard<std::mutex> lock(count->mutex);
                count->refused = count->refused || error;
                ++count->answered;
                watch->awaiting(count->answered < count->sent);
                count->changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(count->mutex);
        count->closed = true;
        count->changed.notify_all();
    }).detach();

    // The requests in what is about to be written, before it is: their
    // replies are awaited from then on.
    const auto more_sent = [&](long requests) {
        if (requests == 0)
            return;
        std::lock_guard<std::mutex> lock(count->mutex);
        if (count->answered >= count->sent)
            watch->awaiting(true);
        count->sent += requests;
    };
    const LocalConnection input = standard_streams();
    std::size_t line_length = 0;  // of the line under way, a CR at its end not counted
    bool cr_last = false;
    bool sent = true;
    char buffer[4096];
    for (;;) {
        const long length = read_connection(input, buffer, sizeof buffer);
        if (length <= 0)
            break;
        long requests = 0;
        for (long i = 0; i < length; ++i) {
            if (buffer[i] == '\n') {
                requests += line_length > 0 ? 1 : 0;
                line_length = 0;
                cr_last = false;
            } else {
                line_length += cr_last ? 1 : 0;
                cr_last = buffer[i] == '\r';
                line_length += cr_last ? 0 : 1;
            }
        }
        // A line under way is not awaited yet, but its write may block: the
        // watch covers the write while anything is awaited.
        more_sent(requests);
        if (!write_connection(connection, std::string_view(buffer, static_cast<std::size_t>(length)))) {
            sent = false;
            break;
        }
    }
    // A last line without its line break still counts.
    if (sent && line_length > 0) {
        more_sent(1);
        sent = write_connection(connection, "\n");
    }
    std::unique_lock<std::mutex> lock(count->mutex);
    count->changed.wait(lock, [&] { return count->closed || !sent || count->answered >= count->sent; });
    if (!sent || count->answered < count->sent)
        return SEND_NO_SERVER;
    return count->refused ? SEND_REFUSED : SEND_DONE;
}

// The panel's address from the file the server keeps beside its endpoint,
// printed, and with `open` opened in the browser.
int show_panel(const std::string& endpoint, bool server_answers, bool open, std::FILE* out, std::FILE* err)
{
    std::string error;
    std::string text;
    const std::string file = panel_file_path(endpoint);
    const PrivateRead read = read_private_file(file, text, error);
    if (read == PrivateRead::refused) {
        std::fprintf(err, "setoutputs-send: refused: %s\n", error.c_str());
        return SEND_REFUSED;
    }
    const std::string address = text.substr(0, text.find_first_of("\r\n"));
    if (read != PrivateRead::read || address.rfind("http://", 0) != 0) {
        std::fprintf(err, "setoutputs-send: no panel: %s (is setoutputs-serve running with --http?)\n",
                     read == PrivateRead::read ? (file + " holds no address").c_str() : error.c_str());
        return SEND_NO_SERVER;
    }
    // A server on standard input has no socket; one killed left its file.
    if (!server_answers)
        std::fprintf(err, "setoutputs-send: no server answers on %s: unless one runs with --stdin, the address is "
                          "out of date\n", endpoint.c_str());
    std::fprintf(out, "%s\n", address.c_str());
    std::fflush(out);
    if (open && !open_in_browser(address, endpoint, error)) {
        std::fprintf(err, "setoutputs-send: %s\n", error.c_str());
        return SEND_NO_SERVER;
    }
    return SEND_DONE;
}

} // namespace

int run_send(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    std::string endpoint;
    std::string name;
    bool has_name = false;
    std::string state;
    bool list = false;
    bool lines = false;
    bool stop = false;
    bool panel = false;
    bool open = false;
    double timeout = DEFAULT_TIMEOUT_SECONDS;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(USAGE, out);
            return SEND_DONE;
        }
        if (argument == "--version") {
            std::fputs("setoutputs-send " SETOUTPUTS_VERSION "\n", out);
            return SEND_DONE;
        }
        if (argument == "--socket" && i + 1 < argc) {
            endpoint = argv[++i];
        } else if (argument == "--to" && i + 1 < argc) {
            name = argv[++i];
            has_name = true;
        } else if (argument == "--list") {
            list = true;
        } else if (argument == "--lines") {
            lines = true;
        } else if (argument == "--stop") {
            stop = true;
        } else if (argument == "--panel") {
            panel = true;
        } else if (argument == "--open") {
            open = true;
        } else if (argument == "--timeout" && i + 1 < argc && read_seconds(argv[i + 1], timeout)) {
            ++i;
        } else if (state.empty() && !argument.empty() && argument[0] != '-') {
            state = argv[i];
        } else if (!state.empty() && state.find('=') != std::string::npos &&
                   argument.find('=') != std::string_view::npos && argument[0] != '-') {
            state.append(1, ' ').append(argument);  // signals as several arguments: one request
        } else {
            std::fprintf(err, "setoutputs-send: unexpected argument: %s\n%s", argv[i], USAGE);
            return SEND_USAGE_ERROR;
        }
    }
    if ((list ? 1 : 0) + (lines ? 1 : 0) + (stop ? 1 : 0) + (panel ? 1 : 0) + (state.empty() ? 0 : 1) != 1 ||
        (has_name && state.empty()) || (open && !panel)) {
        std::fputs(USAGE, err);
        return SEND_USAGE_ERROR;
    }
    // An empty name would make the request one for every controller.
    if (has_name && name.empty()) {
        std::fputs("setoutputs-send: refused: --to needs a serial number or path, not an empty name\n", err);
        return SEND_REFUSED;
    }
    if (endpoint.empty()) {
        std::string note;
        endpoint = default_endpoint_name(note);
    }

    // Shared with the reader of --lines, which ends with the process.
    const auto watch = std::make_shared<ReplyWatch>(watch_limit(timeout), endpoint, err);
    LocalConnection connection;
    std::string error;
    const Connecting connecting = connect_local_endpoint(endpoint, connection, error);
    if (connecting == Connecting::untrusted) {
        std::fprintf(err, "setoutputs-send: refused: %s; nothing was sent\n", error.c_str());
        return SEND_REFUSED;
    }
    if (panel) {
        // The address is given only where the endpoint is the user's own; a
        // server on standard input has none, and its file is still read.
        close_connection(connection);
        watch->awaiting(false);
        return show_panel(endpoint, connecting == Connecting::connected, open, out, err);
    }
    if (connecting != Connecting::connected) {
        std::fprintf(err, "setoutputs-send: no server: %s\n", error.c_str());
        return SEND_NO_SERVER;
    }
    if (lines)
        return send_lines(connection, out, watch);  // the connection ends with the process
    // The server takes one request per line: a line break inside the state
    // or the name would make it two.
    if (state.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n ") != std::string::npos) {
        close_connection(connection);
        std::fputs("setoutputs-send: refused: a state or name may not hold spaces or line breaks\n", err);
        return SEND_REFUSED;
    }
    std::string request = list ? "?" : stop ? "stop" : state;
    if (has_name)
        request = std::string(1, '@').append(name).append(1, ' ').append(state);
    int status = SEND_NO_SERVER;
    std::string pending;
    std::string line;
    if (write_connection(connection, request + "\n")) {
        while (read_line(connection, pending, line)) {
            if (line.rfind("error:", 0) == 0) {
                std::fprintf(err, "setoutputs-send: refused: %s\n", line.c_str());
                status = SEND_REFUSED;
                break;
            }
            if (line.rfind("ok ", 0) == 0) {
                status = SEND_DONE;
                break;
            }
            std::fprintf(out, "%s\n", line.c_str());
        }
    }
    if (status == SEND_NO_SERVER)
        std::fputs("setoutputs-send: no server: the connection ended without a reply\n", err);
    // Stopped is ended: its controllers closed and its files free, so that
    // an uninstaller or an upgrade may replace them right after.
    if (stop && status == SEND_DONE) {
        watch->awaiting(false);
        if (!wait_for_server_end(connection, watch_limit(timeout))) {
            std::fprintf(err, "setoutputs-send: the server said it stops, but did not end within %.3g s\n", timeout);
            status = SEND_NO_SERVER;
        }
    }
    close_connection(connection);
    return status;
}
