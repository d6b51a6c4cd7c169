#include "send/send.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>

#include "host/local_endpoint.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-send [--socket PATH] [--to NAME] STATE | OUTPUT.SIGNAL=V...\n"
    "       setoutputs-send [--socket PATH] --list\n"
    "       setoutputs-send [--socket PATH] --lines\n"
    "Hands STATE (digits 0-9, as setoutputs takes them) to the running\n"
    "setoutputs-serve: for every controller, or with --to for the one whose\n"
    "serial number or path is NAME. OUTPUT.SIGNAL=V (OUTPUT 1-32, SIGNAL 1\n"
    "or 2, V 0 or 1; OUTPUT=D with D 0-3 for both signals) sets only those\n"
    "signals and keeps the others; several may follow each other, as one\n"
    "argument with spaces or as several. --list prints the controllers the server\n"
    "holds, each with its state. --lines sends each line of standard input\n"
    "as a request, on one connection, and prints every reply.\n"
    "\n"
    "Exit status: 0 done, 1 no server, 2 refused (the reason on standard\n"
    "error; with --lines, any request refused), 64 for a usage error.\n";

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
    long answered = 0;
    bool closed = false;
    bool refused = false;
};

// Standard input to the server as it comes, the replies to `out` from a
// thread of their own, so that neither side waits on a full buffer. Every
// request but an empty line gets one final reply line ("ok ..." or
// "error: ..."): once all have come, the work is done. The reader is then
// left to end with the process: a read on a pipe cannot be interrupted on
// every system.
int send_lines(const LocalConnection& connection, std::FILE* out)
{
    auto count = std::make_shared<ReplyCount>();
    std::thread([connection, out, count] {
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
                count->changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(count->mutex);
        count->closed = true;
        count->changed.notify_all();
    }).detach();

    const LocalConnection input = standard_streams();
    long requests = 0;
    std::size_t line_length = 0;  // of the line under way, a CR at its end not counted
    bool cr_last = false;
    bool sent = true;
    char buffer[4096];
    for (;;) {
        const long length = read_connection(input, buffer, sizeof buffer);
        if (length <= 0)
            break;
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
        if (!write_connection(connection, std::string_view(buffer, static_cast<std::size_t>(length)))) {
            sent = false;
            break;
        }
    }
    // A last line without its line break still counts.
    if (sent && line_length > 0) {
        sent = write_connection(connection, "\n");
        ++requests;
    }
    std::unique_lock<std::mutex> lock(count->mutex);
    count->changed.wait(lock, [&] { return count->closed || !sent || count->answered >= requests; });
    if (!sent || count->answered < requests)
        return SEND_NO_SERVER;
    return count->refused ? SEND_REFUSED : SEND_DONE;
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
    if ((list ? 1 : 0) + (lines ? 1 : 0) + (state.empty() ? 0 : 1) != 1 || (has_name && state.empty())) {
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

    LocalConnection connection;
    std::string error;
    if (!connect_local_endpoint(endpoint, connection, error)) {
        std::fprintf(err, "setoutputs-send: no server: %s\n", error.c_str());
        return SEND_NO_SERVER;
    }
    if (lines)
        return send_lines(connection, out);  // the connection ends with the process
    // The server takes one request per line: a line break inside the state
    // or the name would make it two.
    if (state.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n ") != std::string::npos) {
        close_connection(connection);
        std::fputs("setoutputs-send: refused: a state or name may not hold spaces or line breaks\n", err);
        return SEND_REFUSED;
    }
    std::string request = list ? "?" : state;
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
    close_connection(connection);
    return status;
}
