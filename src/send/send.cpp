#include "send/send.h"

#include <string>
#include <string_view>

#include "host/local_endpoint.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-send [--socket PATH] [--to NAME] STATE\n"
    "       setoutputs-send [--socket PATH] --list\n"
    "Hands STATE (digits 0-9, as setoutputs takes them) to the running\n"
    "setoutputs-serve: for every controller, or with --to for the one whose\n"
    "serial number or path is NAME. --list prints the controllers the server\n"
    "holds, each with its state.\n"
    "\n"
    "Exit status: 0 done, 1 no server, 2 refused (the reason on standard\n"
    "error), 64 for a usage error.\n";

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

} // namespace

int run_send(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    std::string endpoint;
    std::string name;
    std::string state;
    bool list = false;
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
        } else if (argument == "--list") {
            list = true;
        } else if (state.empty() && !argument.empty() && argument[0] != '-') {
            state = argv[i];
        } else {
            std::fprintf(err, "setoutputs-send: unexpected argument: %s\n%s", argv[i], USAGE);
            return SEND_USAGE_ERROR;
        }
    }
    if (list == !state.empty() || (list && !name.empty())) {
        std::fputs(USAGE, err);
        return SEND_USAGE_ERROR;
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
    // The server takes one request per line: a line break inside the state
    // or the name would make it two.
    if (state.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n ") != std::string::npos) {
        close_connection(connection);
        std::fputs("setoutputs-send: refused: a state or name may not hold spaces or line breaks\n", err);
        return SEND_REFUSED;
    }
    const std::string request = list ? "?" : name.empty() ? state : "@" + name + " " + state;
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
