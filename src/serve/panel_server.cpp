/*
 * Serves the test panel with cpp-httplib: one httplib::Server per address it binds, each blocked
 * in its own listening thread. A pre-routing check runs on every request before any route, then
 * the routes give the page, a JSON snapshot, a protocol line answered by the hub, or a server-sent
 * event stream that waits on the hub's change count. `hub_`, `stopping_` and `streams_` are
 * reached from those threads. `start` must return before `stop` is called, and `stop` must end
 * every thread before the object is deleted.
 */
#include "serve/panel_server.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "serve/panel_page.h"

namespace {

// A fifth concurrent request to /api/events gets 503.
constexpr int MAX_EVENT_STREAMS = 4;  // each holds one of the server's threads
constexpr auto EVENT_WAIT = std::chrono::milliseconds(1000);
// With a 1 s wait, a stream with no changes sends a comment line about every 15 s, so the
// connection does not look dead.
constexpr int KEEPALIVE_WAITS = 15;   // a comment line after this many quiet waits

// A page of another site must not frame the panel and steer clicks on it.
void set_common_headers(httplib::Response& response)
{
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "connect-src 'self'; frame-ancestors 'none'; form-action 'none'");
}

// Sends a JSON body {"error": why} with a trailing newline, plus the common headers.
void refuse(httplib::Response& response, int status, const std::string& why)
{
    response.status = status;
    set_common_headers(response);
    response.set_content(nlohmann::json{{"error", why}}.dump() + "\n", "application/json");
}

// Zero-padded to 16 lower-case hex digits; for example, a mask of 0x1f gives "000000000000001f".
// The 24-byte buffer holds those digits and the terminator.
std::string hex_mask(OutputMask mask)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, mask);
    return text;
}

} // namespace

class PanelServer {
public:
    PanelServer(Hub& hub, PanelOptions options, MapLoader load_map, HubLog log)
        : hub_(hub), options_(std::move(options)), load_map_(std::move(load_map)), log_(std::move(log)),
          hosts_(panel_hosts(options_))
    {
    }

    // An address that fails to bind is logged and skipped, so starting succeeds if at least one
    // address binds.
    bool start(std::string& error)
    {
        std::vector<std::string> addresses;
        if (options_.address.empty())
            addresses = {"127.0.0.1", "::1"};
        else
            addresses = {options_.address};
        for (const std::string& address : addresses) {
            auto server = std::make_unique<httplib::Server>();
            configure(*server);
            if (!server->bind_to_port(address, options_.port)) {
                log_("the panel cannot listen on " + address + " port " + std::to_string(options_.port));
                continue;
            }
            httplib::Server* listening = server.get();
            // The pointer stays valid after the unique_ptr moves into `servers_`, because moving a
            // unique_ptr does not move the server it owns.
            threads_.emplace_back([listening] { listening->listen_after_bind(); });
            // Running before anyone may stop it: a stop that came first would
            // be lost, and the thread never end.
            while (!listening->is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            servers_.push_back(std::move(server));
            log_("panel on http://" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                 ":" + std::to_string(options_.port) + "/");
        }
        if (servers_.empty()) {
            error = "the panel could listen on no address at port " + std::to_string(options_.port);
            return false;
        }
        return true;
    }

    // `stopping_` is set first so that each event provider returns false on its next call, at most
    // one EVENT_WAIT later. The joins then wait for every listening thread to return.
    void stop()
    {
        stopping_ = true;
        for (auto& server : servers_)
            server->stop();
        for (std::thread& thread : threads_)
            thread.join();
        servers_.clear();
        threads_.clear();
    }

private:
    // Refuses what a page of another site, or a name that only resolves to
    // this computer, could send; true when the request may go on.
    bool allowed(const httplib::Request& request, httplib::Response& response) const
    {
        // The comparison is exact, port included, so a Host with another port or a differing case
        // is refused. `hosts_.front()` is localhost with the port.
        const std::string host = request.get_header_value("Host");
        if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
            refuse(response, 403, "unknown host: the panel answers to " + hosts_.front());
            return false;
        }
        // When the token is empty this check is skipped; otherwise either the header or the query
        // parameter can carry it.
        if (!options_.token.empty() && request.get_header_value("X-Setoutputs-Token") != options_.token &&
            request.get_param_value("token") != options_.token) {
            refuse(response, 401, "a token is needed");
            return false;
        }
        if (request.method == "GET")
            return true;
        if (request.method != "POST") {
            refuse(response, 405, "only GET and POST");
            return false;
        }
        // A change comes from the panel itself: its own origin, and JSON,
        // which no form of another site can send.
        if (request.get_header_value("Origin") != "http://" + host) {
            refuse(response, 403, "a change must come from the panel's own page");
            return false;
        }
        const std::string type = request.get_header_value("Content-Type");
        // `rfind` at position 0 is a prefix test, so "application/json; charset=utf-8" also
        // passes.
        if (type.rfind("application/json", 0) != 0) {
            refuse(response, 415, "the body must be JSON");
            return false;
        }
        return true;
    }

    void configure(httplib::Server& server)
    {
        // Handled ends the request with the refusal that `allowed` wrote; Unhandled lets the
        // request reach the routes.
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            return allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                              : httplib::Server::HandlerResponse::Handled;
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            set_common_headers(response);
            response.set_content(PANEL_PAGE, "text/html; charset=utf-8");
        });
        server.Get("/api/controllers", [this](const httplib::Request&, httplib::Response& response) {
            set_common_headers(response);
            response.set_content(panel_snapshot(hub_, load_map_, hub_.change_count()),
                                 "application/json");
        });
        server.Post("/api/request", [this](const httplib::Request& request, httplib::Response& response) {
            // Parsing without exceptions turns bad JSON into a discarded value, which is not an
            // object, so the request gets 400.
            const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("request") || !body["request"].is_string()) {
                refuse(response, 400, "the body must be {\"request\": \"<a line of the protocol>\"}");
                return;
            }
            const std::string reply = hub_.answer(parse_request(body["request"].get<std::string>()));
            set_common_headers(response);
            // The status follows the hub's reply: a reply starting with "error:" gives 400, and
            // anything else gives 200.
            response.status = reply.rfind("error:", 0) == 0 ? 400 : 200;
            response.set_content(nlohmann::json{{"reply", reply}}.dump() + "\n", "application/json");
        });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
            // Incrementing before comparing lets only one of two racing requests take the last
            // slot; the loser undoes its increment.
            if (++streams_ > MAX_EVENT_STREAMS) {
                --streams_;
                refuse(response, 503, "too many event streams");
                return;
            }
            set_common_headers(response);
            // `seen` starts at all ones, so the first version the hub reports normally differs and
            // the first call sends a full snapshot. Both counters are shared_ptrs because the
            // provider is copied into httplib and outlives this handler.
            auto seen = std::make_shared<std::uint64_t>(~std::uint64_t{0});
            auto quiet = std::make_shared<int>(0);
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, seen, quiet](std::size_t, httplib::DataSink& sink) {
                    if (stopping_)
                        return false;
                    const std::uint64_t version = hub_.wait_for_change(*seen, EVENT_WAIT);
                    std::string event;
                    if (version != *seen) {
                        *seen = version;
                        *quiet = 0;
                        event = "data: " + panel_snapshot(hub_, load_map_, version) + "\n\n";
                    } else if (++*quiet >= KEEPALIVE_WAITS) {
                        *quiet = 0;
                        event = ": still here\n\n";
                    }
                    // A call with nothing to send keeps the stream open; a failed write, such as
                    // when the client has left, ends it.
                    return event.empty() || sink.write(event.data(), event.size());
                },
                [this](bool) { --streams_; });
        });
    }

    Hub& hub_;
    PanelOptions options_;
    MapLoader load_map_;
    HubLog log_;
    std::vector<std::string> hosts_;
    // Paired by index with `threads_`; each server's listening thread is the entry at the same
    // position.
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    // Atomic because `stop` writes it on the loop's thread while event providers read it on the
    // server threads.
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
};

void PanelServerFree::operator()(PanelServer* server) const
{
    delete server;
}

std::vector<std::string> panel_hosts(const PanelOptions& options)
{
    const std::string port = ":" + std::to_string(options.port);
    std::vector<std::string> hosts = {"localhost" + port, "127.0.0.1" + port, "[::1]" + port};
    if (!options.address.empty())
        hosts.push_back((options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address) +
                        port);
    return hosts;
}

// A controller without state shows null for both its state and its mask. Each route is shown one
// higher than its value in the map, so a value of 0 appears as 1.
std::string panel_snapshot(Hub& hub, const MapLoader& load_map, std::uint64_t version)
{
    nlohmann::json controllers = nlohmann::json::array();
    for (const ControllerView& view : hub.controllers()) {
        controllers.push_back({{"path", view.path},
                               {"serial", view.serial_number},
                               {"open", view.open},
                               {"state", view.has_state ? nlohmann::json(view.digits) : nlohmann::json(nullptr)},
                               {"mask", view.has_state ? nlohmann::json(hex_mask(view.mask)) : nlohmann::json(nullptr)}});
    }
    OutputMap map;
    // The map is reset before loading, so channels that `load_map` leaves alone show the reset
    // value.
    reset_output_map(map);
    load_map(map);
    nlohmann::json routes = nlohmann::json::array();
    for (int channel = 0; channel < MAX_CHANNELS; ++channel)
        routes.push_back(map[channel] + 1);
    return nlohmann::json{{"version", version}, {"controllers", controllers}, {"routes", routes}}.dump();
}

bool start_panel(Hub& hub, const PanelOptions& options, MapLoader load_map, HubLog log, PanelServerHolder& server,
                 std::string& error)
{
    // The server is handed out only once started; on failure its deleter frees it here, and no
    // thread was started because nothing bound.
    PanelServerHolder started(new PanelServer(hub, options, std::move(load_map), std::move(log)));
    if (!started->start(error))
        return false;
    server = std::move(started);
    return true;
}

void stop_panel(PanelServerHolder& server)
{
    // Stopping before the reset joins every thread, so none can still use the server while it is
    // deleted.
    if (server)
        server->stop();
    server.reset();
}
