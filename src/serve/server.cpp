#include "serve/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/mapping_file.h"
#include "host/display.h"
#include "host/local_endpoint.h"
#include "host/process_events.h"
#include "host/usb_power_saving.h"
#include "serve/controller_link.h"
#include "serve/hub.h"
#include "serve/panel_server.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-serve [--socket PATH | --stdin] [--off-at-exit] [--http PORT]\n"
    "Holds every attached output controller open and writes each state it is\n"
    "given, as setoutputs writes it, until it is told to stop.\n"
    "\n"
    "  --socket PATH  listen there (Linux: a Unix socket path; Windows: a pipe\n"
    "                 name); default $XDG_RUNTIME_DIR/setoutputs.sock, on\n"
    "                 Windows \\\\.\\pipe\\setoutputs\n"
    "  --stdin        read requests from standard input and answer on standard\n"
    "                 output instead; at the end of input, exit once the last\n"
    "                 state is written\n"
    "  --off-at-exit  switch every output off when the server ends (by default\n"
    "                 the outputs keep their state)\n"
    "  --http PORT    serve the test panel and its API on http://127.0.0.1:PORT/\n"
    "                 and http://[::1]:PORT/\n"
    "  --http-address ADDRESS --http-token TOKEN\n"
    "                 serve the panel on ADDRESS instead, which other computers\n"
    "                 may reach: every request must carry TOKEN\n"
    "  --help, --version\n"
    "\n"
    "Requests, one per line: STATE (digits 0-9, for every controller),\n"
    "@NAME STATE (for the controller with that serial number or path), ? (the\n"
    "controllers). Each gets one reply line: \"ok N\" or \"error: ...\".\n"
    "\n"
    "Exit status: 0 when it ended as asked, 1 when another server listens on\n"
    "the endpoint, 2 when the endpoint cannot be made, 64 for a usage error.\n";

constexpr auto STOP_TIMEOUT = std::chrono::milliseconds(2000);
constexpr auto FLUSH_TIMEOUT = std::chrono::milliseconds(10000);
constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(1000);
constexpr std::size_t READ_CHUNK = 4096;

struct ServeOptions {
    std::string endpoint;
    bool use_stdin = false;
    bool off_at_exit = false;
    PanelOptions panel;  // port 0: no panel
};

// A port number 1-65535, and nothing else.
bool read_port(const char* text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

void log_line(const std::string& line)
{
    std::fprintf(stderr, "setoutputs-serve: %s\n", line.c_str());
    std::fflush(stderr);
}

// Follows the controllers: looks again when the system reports a change, a
// write fails, or (without notices from the system) every second.
class Supervisor {
public:
    explicit Supervisor(Hub& hub) : hub_(hub) {}

    void start()
    {
        polling_ = !start_device_watch([this] { request_rescan(); }, watch_);
        hub_.on_controller_failure([this] { request_rescan(); });
        thread_ = std::thread([this] { run(); });
    }

    void request_rescan()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rescan_ = true;
        }
        changed_.notify_all();
    }

    void stop()
    {
        stop_device_watch(watch_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Waits for the first look at the controllers.
    void wait_first_scan()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return scans_ > 0 || stopping_; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_)
                return;
            lock.unlock();
            const int appeared = hub_.rescan();
            if (appeared > 0)
                fix_power_saving();
            const bool retry = polling_ || hub_.wants_rescan();
            const auto away = std::chrono::milliseconds(away_rescan_milliseconds());
            const bool look_for_absent = away.count() > 0 && hub_.has_absent_controllers();
            lock.lock();
            ++scans_;
            changed_.notify_all();
            // Idle, the supervisor sleeps until the system says something changed.
            auto ready = [this] { return rescan_ || stopping_; };
            if (retry)
                changed_.wait_for(lock, RETRY_INTERVAL, ready);
            else if (look_for_absent)
                changed_.wait_for(lock, away, ready);
            else
                changed_.wait(lock, ready);
            rescan_ = false;
        }
    }

    // The power-saving settings, whenever a controller appears; the
    // message, where the rights are missing, once, to standard error.
    void fix_power_saving()
    {
        const auto registry = system_registry();
        if (!registry)
            return;
        std::FILE* message = std::tmpfile();
        if (message == nullptr)
            return;
        disable_usb_power_saving(*registry, message);
        if (std::ftell(message) > 0 && !power_message_said_) {
            power_message_said_ = true;
            log_line(std::string(REGISTRY_WRITE_FAILED_MESSAGE) +
                     " (the controllers' USB power saving stays on: run setoutputs once as administrator)");
        }
        std::fclose(message);
    }

    Hub& hub_;
    DeviceWatchHolder watch_;
    bool polling_ = false;
    bool power_message_said_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool rescan_ = false;
    bool stopping_ = false;
    int scans_ = 0;
    std::thread thread_;
};

// Reads requests from one connection and answers each, until the end of
// its input. Lines longer than MAX_REQUEST_LENGTH are refused whole.
void serve_connection(Hub& hub, const LocalConnection& connection)
{
    std::string line;
    bool overlong = false;
    char buffer[READ_CHUNK];
    std::string replies;
    for (;;) {
        const long length = read_connection(connection, buffer, sizeof buffer);
        if (length <= 0)
            return;  // a line cut off by the end is never acted on
        replies.clear();
        for (long i = 0; i < length; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (line.size() <= MAX_REQUEST_LENGTH)
                    line.push_back(c);
                else
                    overlong = true;
                continue;
            }
            // A CR before the LF does not count against the limit.
            if (!line.empty() && line.back() == '\r' && !overlong)
                line.pop_back();
            std::string reply;
            if (overlong || line.size() > MAX_REQUEST_LENGTH)
                reply = "error: line longer than " + std::to_string(MAX_REQUEST_LENGTH) + " bytes";
            else
                reply = hub.answer(parse_request(line));
            line.clear();
            overlong = false;
            if (!reply.empty())
                replies += reply + "\n";
        }
        // The replies to what came in one read go out in one write.
        if (!replies.empty() && !write_connection(connection, replies))
            return;
    }
}

// The clients: one thread each, so that one that sends without reading its
// replies holds up no one else.
class Clients {
public:
    void add(Hub& hub, LocalConnection connection)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reap();
        clients_.emplace_back();
        Client& client = clients_.back();
        client.connection = connection;
        client.thread = std::thread([this, &hub, &client] {
            serve_connection(hub, client.connection);
            // Closed at once, so that the client sees the end of its replies.
            std::lock_guard<std::mutex> lock(mutex_);
            close_connection(client.connection);
            client.finished = true;
        });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Client& client : clients_) {
                if (!client.finished)
                    interrupt_connection(client.connection);
            }
        }
        for (Client& client : clients_)
            client.thread.join();
        clients_.clear();
    }

private:
    struct Client {
        LocalConnection connection;
        std::thread thread;
        bool finished = false;  // guarded by the mutex
    };

    // Called with the mutex held: the threads of clients that are done.
    void reap()
    {
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->finished) {
                it->thread.join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<Client> clients_;
};

int parse_options(int argc, char** argv, ServeOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(USAGE, stdout);
            return SERVE_DONE;
        }
        if (argument == "--version") {
            std::fputs("setoutputs-serve " SETOUTPUTS_VERSION "\n", stdout);
            return SERVE_DONE;
        }
        if (argument == "--socket" && i + 1 < argc) {
            options.endpoint = argv[++i];
        } else if (argument == "--stdin") {
            options.use_stdin = true;
        } else if (argument == "--off-at-exit") {
            options.off_at_exit = true;
        } else if (argument == "--http" && i + 1 < argc && read_port(argv[i + 1], options.panel.port)) {
            ++i;
        } else if (argument == "--http-address" && i + 1 < argc) {
            options.panel.address = argv[++i];
        } else if (argument == "--http-token" && i + 1 < argc) {
            options.panel.token = argv[++i];
        } else {
            std::fprintf(stderr, "setoutputs-serve: unknown option or missing value: %s\n%s", argv[i], USAGE);
            return SERVE_USAGE_ERROR;
        }
    }
    if (!options.panel.address.empty() && (options.panel.token.size() < 16 || options.panel.port == 0)) {
        std::fprintf(stderr, "setoutputs-serve: --http-address needs --http PORT and --http-token of at least 16 "
                             "characters\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (options.use_stdin && !options.endpoint.empty()) {
        std::fprintf(stderr, "setoutputs-serve: --stdin and --socket exclude each other\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    return -1;
}

} // namespace

int run_serve(int argc, char** argv)
{
    ServeOptions options;
    const int early = parse_options(argc, argv, options);
    if (early >= 0)
        return early;

    // First, before any other thread: the requests to end.
    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    bool stop_requested = false;
    LocalEndpoint* listening = nullptr;
    watch_stop_requests([&] {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_requested = true;
        if (listening != nullptr)
            wake_local_endpoint(*listening);
        stop_changed.notify_all();
    });

    LocalEndpointHolder endpoint;
    if (!options.use_stdin) {
        if (options.endpoint.empty()) {
            std::string note;
            options.endpoint = default_endpoint_name(note);
            if (!note.empty())
                log_line(note);
        }
        std::string error;
        const EndpointOpening opening = open_local_endpoint(options.endpoint, endpoint, error);
        if (opening != EndpointOpening::opened) {
            log_line(error);
            return opening == EndpointOpening::in_use ? SERVE_ENDPOINT_IN_USE : SERVE_FAILED;
        }
        log_line("listening on " + options.endpoint);
    }

    // The mapping file is read for each state, as setoutputs reads it for
    // each run; where it lies is known once.
    NativeString mapping_path;
    const bool has_mapping_path = mapping_file_path(mapping_path);
    const MapLoader load_map = [&](OutputMap& map) {
        if (has_mapping_path)
            load_output_map_from(mapping_path, map);
    };
    HidControllerLink link;
    Hub hub(link, load_map, log_line);
    Supervisor supervisor(hub);
    supervisor.start();
    // Requests are answered only once the controllers attached at the start
    // are open: "ok N" counts them.
    supervisor.wait_first_scan();

    PanelServerHolder panel;
    if (options.panel.port != 0) {
        if (!options.panel.address.empty())
            log_line("WARNING: the panel listens on " + options.panel.address +
                     ", where other computers may reach it; only requests with the token are answered");
        std::string error;
        if (!start_panel(hub, options.panel, load_map, log_line, panel, error)) {
            log_line(error);
            supervisor.stop();
            hub.stop(STOP_TIMEOUT);
            close_local_endpoint(endpoint);
            return SERVE_FAILED;
        }
    }

    if (options.use_stdin) {
        // Read on a thread of its own: a read of standard input cannot be
        // interrupted, and a request to end must not wait for more input.
        bool input_ended = false;
        std::thread([&] {
            serve_connection(hub, standard_streams());
            std::lock_guard<std::mutex> lock(stop_mutex);
            input_ended = true;
            stop_changed.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(stop_mutex);
        stop_changed.wait(lock, [&] { return input_ended || stop_requested; });
        // The end of input: the last state reaches every controller first.
        if (!stop_requested) {
            lock.unlock();
            if (!hub.flush(FLUSH_TIMEOUT))
                log_line("not every controller took the last state");
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            listening = endpoint.get();
            if (stop_requested)
                wake_local_endpoint(*endpoint);
        }
        Clients clients;
        for (;;) {
            LocalConnection connection;
            std::string rejected;
            if (!accept_local_connection(*endpoint, connection, rejected))
                break;
            if (!rejected.empty()) {
                log_line("rejected " + rejected);
                continue;
            }
            clients.add(hub, connection);
        }
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            listening = nullptr;
        }
        clients.stop();
        close_local_endpoint(endpoint);
    }

    stop_panel(panel);
    supervisor.stop();
    HeldState off;
    hub.stop(STOP_TIMEOUT, options.off_at_exit ? &off : nullptr);
    stop_request_done();
    return SERVE_DONE;
}
