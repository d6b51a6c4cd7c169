#include "serve/panel/panel_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>
#include <string_view>

#include <asio/ip/host_name.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "host/local_listener.h"
#include "host/private_files.h"
#include "serve/panel/http_request.h"
#include "serve/panel/panel_page.h"
#include "serve/text.h"
#include "serve/text_excerpt.h"

namespace {

constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr std::size_t MAX_BODY = 64 * 1024;
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(5);
constexpr std::size_t MAX_CONNECTIONS = 32;
constexpr int MAX_EVENT_STREAMS = 4;
constexpr auto KEEPALIVE = std::chrono::seconds(15);
// The time each step of a walk is shown.
constexpr auto SHORTEST_WALK_STEP = std::chrono::milliseconds(50);
constexpr auto LONGEST_WALK_STEP = std::chrono::milliseconds(10000);

using asio::ip::tcp;

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// A page of another site must not frame the panel and steer clicks on it.
// No address the panel is on leaves it in a Referer.
std::string response(int status, const std::string& type, const std::string& body, bool stream = false,
                     const std::string& more_headers = "")
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    text += "Content-Type: " + type + "\r\n" + more_headers;
    text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Referrer-Policy: no-referrer\r\n";
    text += "Content-Security-Policy: default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n";
    text += "Connection: close\r\n";
    if (!stream)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string refusal(int status, const std::string& why)
{
    return response(status, "application/json", nlohmann::json{{"error", why}}.dump() + "\n");
}

enum class SecretCheck { matches, missing, wrong };

// Compared in a time that does not depend on where they differ.
bool same_secret(const std::string& offered, const std::string& secret)
{
    unsigned difference = offered.size() == secret.size() ? 0U : 1U;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i]) ^
                      static_cast<unsigned char>(i < offered.size() ? offered[i] : '\0');
    return difference == 0 && !secret.empty();
}

// The page shown without the secret: how to get in.
std::string locked_page(SecretCheck secret)
{
    // A browser that opened the panel's address before keeps the secret for
    // this origin (port included) alone: it is tried once, and dropped when
    // the server no longer takes it.
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>setoutputs panel: locked"
                       "</title><script>\"use strict\"; try { const key = \"setoutputs-panel-secret\";"
                       " const given = new URLSearchParams(location.search).get(\"token\");"
                       " const kept = localStorage.getItem(key);"
                       " if (kept && kept === given) localStorage.removeItem(key);"
                       " else if (kept) location.replace(\"/?token=\" + encodeURIComponent(kept)); } catch (e) {}"
                       "</script></head><body style=\"font-family: sans-serif; max-width: 40em; margin: 2em auto\">"
                       "<h1>The panel is locked</h1>";
    if (secret == SecretCheck::wrong)
        page += "<p>This is not the panel's secret: the server may have been restarted since, with a new one.</p>";
    page += "<p>Only the user who started setoutputs-serve may use its panel. As that user, open it with the "
            "address that holds its secret:</p><pre>setoutputs-send --panel --open</pre>"
            "<p>or print the address with <code>setoutputs-send --panel</code> (add <code>--socket PATH</code> when "
            "the server was started with one). The address is kept in a file that only that user can read: beside the "
            "server's socket on Linux, under %LOCALAPPDATA%\\setoutputs on Windows.</p></body></html>\n";
    return page;
}

} // namespace

class PanelConnection;

class PanelServer {
public:
    PanelServer(asio::io_context& loop, Hub& hub, PanelOptions options, MapLoader load_map, HubLog log)
        : loop_(loop), hub_(hub), options_(std::move(options)), load_map_(std::move(load_map)), log_(std::move(log)),
          hosts_(panel_hosts(options_)), walk_timer_(loop)
    {
    }

    bool start(std::string& error);
    void stop();

    // For the connections, on the loop.
    void finished(PanelConnection* connection);
    std::string answer(const HttpRequest& request, bool& event_stream);
    std::string snapshot() const { return panel_snapshot(hub_, load_map_, options_.mame, options_.dmx); }
    int& event_streams() { return event_streams_; }
    Hub& hub() { return hub_; }

private:
    void accept_next(tcp::acceptor& acceptor);
    bool refuse_request(const HttpRequest& request, std::string& refused) const;
    SecretCheck check_secret(const HttpRequest& request) const;
    std::string answer_walk(const HttpRequest& request);
    std::string start_walk(const std::string& controller, std::chrono::milliseconds step);
    void take_walk_step();
    void end_walk();

    // The walk through one controller's outputs: each output that a channel
    // drives with signal 1, signal 2, then both, a step apart, the rest off;
    // after the last step it shows what the requests set meanwhile. Run
    // here rather than by the page, so that a page closed or reloaded
    // midway leaves no walk behind.
    struct Walk {
        std::string controller;  // its name
        std::vector<OutputMask> steps;
        std::size_t next = 0;
        std::chrono::milliseconds step{0};
        std::uint64_t number = 0;  // a step due for an earlier walk is not this one's
    };

    asio::io_context& loop_;
    Hub& hub_;
    PanelOptions options_;
    MapLoader load_map_;
    HubLog log_;
    PanelHosts hosts_;
    std::list<tcp::acceptor> acceptors_;
    std::list<std::shared_ptr<PanelConnection>> connections_;
    int event_streams_ = 0;
    bool stopped_ = false;
    int change_notice_ = -1;
    std::optional<Walk> walk_;
    std::uint64_t walks_ = 0;
    asio::steady_timer walk_timer_;
    // Accepts still under way when the server is gone do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// One connection: one request read within the deadline, one answer, closed;
// or an event stream that sends the snapshot at once and after each change.
class PanelConnection : public std::enable_shared_from_this<PanelConnection> {
public:
    PanelConnection(PanelServer& server, tcp::socket socket)
        : server_(&server), socket_(std::move(socket)), deadline_(socket_.get_executor()), input_(MAX_HEAD)
    {
    }

    void start()
    {
        deadline_.expires_after(REQUEST_DEADLINE);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error && !self->streaming_)
                self->close();
        });
        asio::async_read_until(socket_, input_, "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
                                   self->on_head(error, length);
                               });
    }

    // Still waiting for its request (head or body).
    bool reading() const { return reading_ && server_ != nullptr; }

    void say(const std::string& text)
    {
        reading_ = false;
        output_ = text;
        deadline_.cancel();
        asio::async_write(socket_, asio::buffer(output_),
                          [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
    }

    // A change: the newest snapshot goes out when the stream is free.
    void changed()
    {
        if (!streaming_)
            return;
        dirty_ = true;
        send_event();
    }

    void close()
    {
        if (server_ == nullptr)
            return;
        PanelServer* server = server_;
        server_ = nullptr;
        if (streaming_)
            --server->event_streams();
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        server->finished(this);
    }

private:
    void on_head(const asio::error_code& error, std::size_t length)
    {
        if (server_ == nullptr)
            return;
        if (error) {
            if (error == asio::error::not_found)
                say(refusal(431, "the request's head is longer than 16 KiB"));
            else
                close();
            return;
        }
        const std::string head(asio::buffers_begin(input_.data()),
                               asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(length - 4));
        input_.consume(length);
        int status = 400;
        if (!parse_http_head(head, request_, status)) {
            say(refusal(status, "not a request the panel takes"));
            return;
        }
        const std::string length_text = request_.header("content-length");
        std::size_t body_length = 0;
        if (!length_text.empty()) {
            if (length_text.size() > 12 || length_text.find_first_not_of("0123456789") != std::string::npos) {
                say(refusal(400, "a Content-Length that is not a number"));
                return;
            }
            body_length = static_cast<std::size_t>(std::stoull(length_text));
        }
        if (body_length > MAX_BODY) {
            say(refusal(413, "the body is longer than 64 KiB"));
            return;
        }
        body_wanted_ = body_length;
        read_body();
    }

    void read_body()
    {
        if (input_.size() >= body_wanted_) {
            request_.body.assign(asio::buffers_begin(input_.data()),
                                 asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(body_wanted_));
            on_request();
            return;
        }
        // The head's buffer is for the head; the body has room of its own.
        body_.assign(asio::buffers_begin(input_.data()), asio::buffers_end(input_.data()));
        const std::size_t have = body_.size();
        body_.resize(body_wanted_);
        asio::async_read(socket_, asio::buffer(body_.data() + have, body_wanted_ - have),
                         [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                             if (self->server_ == nullptr)
                                 return;
                             if (error) {
                                 self->close();
                                 return;
                             }
                             self->request_.body = std::move(self->body_);
                             self->on_request();
                         });
    }

    void on_request()
    {
        reading_ = false;
        bool event_stream = false;
        const std::string text = server_->answer(request_, event_stream);
        if (!event_stream) {
            say(text);
            return;
        }
        streaming_ = true;
        deadline_.cancel();
        output_ = text;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(output_), [self = shared_from_this()](const asio::error_code& error,
                                                                                      std::size_t) {
            self->on_event_written(error);
        });
        keep_alive();
        watch_client();
    }

    // A stream's client sends nothing more, but reading shows at once when it
    // goes (a closed tab, a stopped script): its place among the few streams
    // is then free for the next page, instead of after a keepalive fails.
    void watch_client()
    {
        socket_.async_read_some(asio::buffer(ignored_),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                                    if (self->server_ == nullptr)
                                        return;
                                    if (error) {
                                        self->close();
                                        return;
                                    }
                                    self->watch_client();
                                });
    }

    void send_event()
    {
        if (writing_ || server_ == nullptr)
            return;
        if (dirty_) {
            dirty_ = false;
            output_ = "data: " + server_->snapshot() + "\n\n";
        } else if (keepalive_due_) {
            output_ = ": still here\n\n";
        } else {
            return;
        }
        keepalive_due_ = false;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(output_), [self = shared_from_this()](const asio::error_code& error,
                                                                                      std::size_t) {
            self->on_event_written(error);
        });
    }

    void on_event_written(const asio::error_code& error)
    {
        writing_ = false;
        if (error) {
            close();
            return;
        }
        send_event();
    }

    void keep_alive()
    {
        deadline_.expires_after(KEEPALIVE);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error || self->server_ == nullptr)
                return;
            self->keepalive_due_ = true;
            self->send_event();
            self->keep_alive();
        });
    }

    PanelServer* server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    asio::streambuf input_;
    HttpRequest request_;
    std::size_t body_wanted_ = 0;
    std::string body_;
    std::string output_;
    std::array<char, 512> ignored_{};
    bool reading_ = true;
    bool streaming_ = false;
    bool writing_ = false;
    bool dirty_ = false;
    bool keepalive_due_ = false;
};

// Every address the panel is to be on, or none: a port of a loopback address
// that another program holds would receive what the user means for the
// panel, its secret too. Only ::1 may be missing, where the system has no
// IPv6.
bool PanelServer::start(std::string& error)
{
    std::vector<std::string> addresses;
    if (options_.address.empty())
        addresses = {"127.0.0.1", "::1"};
    else
        addresses = {options_.address};
    const std::string port = std::to_string(options_.port);
    for (const std::string& address : addresses) {
        asio::error_code failure;
        const auto ip = asio::ip::make_address(address, failure);
        if (failure) {
            error = "the panel cannot listen on " + address + ": not an IP address";
            break;
        }
        tcp::acceptor acceptor(loop_);
        const tcp::endpoint endpoint(ip, static_cast<unsigned short>(options_.port));
        acceptor.open(endpoint.protocol(), failure);
        if (!failure && ip.is_v6())
            acceptor.set_option(asio::ip::v6_only(true), failure);
        if (!failure)
            hold_tcp_port_alone(acceptor, failure);
        if (!failure)
            acceptor.bind(endpoint, failure);
        if (!failure)
            acceptor.listen(asio::socket_base::max_listen_connections, failure);
        if (failure && options_.address.empty() && ip.is_v6() &&
            (failure == asio::error::address_family_not_supported || failure == std::errc::address_not_available)) {
            log_("the panel is not on " + address + ": " + failure.message());
            continue;
        }
        if (failure) {
            error = "the panel cannot listen on " + address + " port " + port + ": " + failure.message() +
                    (failure == asio::error::address_in_use ? " (another program holds it: choose another port)" : "");
            break;
        }
        acceptors_.push_back(std::move(acceptor));
    }
    if (!error.empty() || acceptors_.empty()) {
        if (error.empty())
            error = "the panel could listen on no address at port " + port;
        acceptors_.clear();
        return false;
    }
    for (auto& acceptor : acceptors_) {
        asio::error_code ignored;
        const auto address = acceptor.local_endpoint(ignored).address();
        log_("panel on http://" + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
             port + "/");
        accept_next(acceptor);
    }
    change_notice_ = hub_.on_change([this](const ChangeNotice&) {
        for (auto& connection : connections_)
            connection->changed();
    });
    return true;
}

void PanelServer::accept_next(tcp::acceptor& acceptor)
{
    acceptor.async_accept([this, &acceptor, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error,
                                                                              tcp::socket socket) {
        if (!alive.lock() || stopped_)
            return;
        if (error) {
            // Out of descriptors, or a client gone before it was taken: the
            // next one is waited for after a pause, so that no error spins.
            auto pause = std::make_shared<asio::steady_timer>(loop_, std::chrono::milliseconds(100));
            pause->async_wait([this, &acceptor, pause, alive](const asio::error_code& cancelled) {
                if (!cancelled && alive.lock() && !stopped_)
                    accept_next(acceptor);
            });
            return;
        }
        auto connection = std::make_shared<PanelConnection>(*this, std::move(socket));
        // Full: the oldest connection that has not sent its request yet
        // gives way, so that idle connections (any local program may open
        // them) cannot lock out one that has the secret.
        if (connections_.size() >= MAX_CONNECTIONS) {
            const auto idle = std::find_if(connections_.begin(), connections_.end(),
                                           [](const auto& held) { return held->reading(); });
            if (idle != connections_.end()) {
                const auto oldest = *idle;
                oldest->close();
            }
        }
        connections_.push_back(connection);
        if (connections_.size() > MAX_CONNECTIONS)
            connection->say(refusal(503, "too many connections"));
        else
            connection->start();
        accept_next(acceptor);
    });
}

void PanelServer::finished(PanelConnection* connection)
{
    connections_.remove_if([connection](const auto& held) { return held.get() == connection; });
}

void PanelServer::stop()
{
    stopped_ = true;
    end_walk();
    hub_.drop_change_notice(change_notice_);
    for (auto& acceptor : acceptors_) {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    auto connections = connections_;
    for (auto& connection : connections)
        connection->close();
    connections_.clear();
}

// Refuses what a page of another site, a name that only resolves to this
// computer, or a program without the secret could send; true when refused.
bool PanelServer::refuse_request(const HttpRequest& request, std::string& refused) const
{
    const std::string host = request.header("host");
    if (!panel_answers_to(hosts_, host)) {
        refused = refusal(403, "unknown host: the panel answers to " + hosts_.names.front());
        return true;
    }
    const SecretCheck secret = check_secret(request);
    if (secret != SecretCheck::matches) {
        const int status = secret == SecretCheck::missing ? 401 : 403;
        if (request.method == "GET" && request.path == "/")
            refused = response(status, "text/html; charset=utf-8", locked_page(secret));
        else
            refused = refusal(status, secret == SecretCheck::missing
                                          ? "the panel's secret is needed: run setoutputs-send --panel"
                                          : "not the panel's secret (the server may have restarted): run "
                                            "setoutputs-send --panel");
        return true;
    }
    if (request.method == "GET")
        return false;
    if (request.method != "POST") {
        refused = refusal(405, "only GET and POST");
        return true;
    }
    // A change comes from the panel itself: its own origin, and JSON, which
    // no form of another site can send.
    if (request.header("origin") != "http://" + host) {
        refused = refusal(403, "a change must come from the panel's own page");
        return true;
    }
    if (request.header("content-type").rfind("application/json", 0) != 0) {
        refused = refusal(415, "the body must be JSON");
        return true;
    }
    return false;
}

// The secret may come as `?token=` or the X-Setoutputs-Token header; any
// one that matches lets the request in. Never a cookie: a browser sends the
// cookies of 127.0.0.1 to every port of it, where any local user may listen.
SecretCheck PanelServer::check_secret(const HttpRequest& request) const
{
    bool offered = false;
    bool matched = false;
    const auto offer = [&](const std::string& value) {
        offered = true;
        matched = matched || same_secret(value, options_.token);
    };
    const auto query_token = request.query.find("token");
    if (query_token != request.query.end())
        offer(query_token->second);
    if (request.headers.count("x-setoutputs-token") != 0)
        offer(request.header("x-setoutputs-token"));
    if (matched)
        return SecretCheck::matches;
    return offered ? SecretCheck::wrong : SecretCheck::missing;
}

std::string PanelServer::answer(const HttpRequest& request, bool& event_stream)
{
    event_stream = false;
    std::string refused;
    if (refuse_request(request, refused))
        return refused;
    if (request.method == "GET" && request.path == "/")
        return response(200, "text/html; charset=utf-8", PANEL_PAGE);
    if (request.method == "GET" && request.path == "/api/controllers")
        return response(200, "application/json", snapshot());
    if (request.method == "POST" && request.path == "/api/request") {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("request") || !body["request"].is_string())
            return refusal(400, "the body must be {\"request\": \"<a line of the protocol>\"}");
        const std::string reply = hub_.answer(parse_request(body["request"].get<std::string>()));
        return response(reply.rfind("error:", 0) == 0 ? 400 : 200, "application/json",
                        nlohmann::json{{"reply", reply}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                            "\n");
    }
    if (request.method == "POST" && (request.path == "/api/walk" || request.path == "/api/walk/stop"))
        return answer_walk(request);
    if (request.method == "GET" && request.path == "/api/events") {
        if (event_streams_ >= MAX_EVENT_STREAMS)
            return refusal(503, "too many event streams");
        ++event_streams_;
        event_stream = true;
        return response(200, "text/event-stream", "data: " + snapshot() + "\n\n", true);
    }
    return refusal(404, "no such page");
}

// POST /api/walk {"controller": NAME, "step_ms": N} starts a walk (ending
// one under way); POST /api/walk/stop ends it.
std::string PanelServer::answer_walk(const HttpRequest& request)
{
    const auto reply = [](const std::string& error) {
        return error.empty() ? response(200, "application/json", "{\"reply\":\"ok\"}\n") : refusal(400, error);
    };
    if (request.path == "/api/walk/stop") {
        end_walk();
        return reply("");
    }
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("controller") || !body["controller"].is_string() ||
        !body.contains("step_ms") || !body["step_ms"].is_number_integer())
        return refusal(400, "the body must be {\"controller\": \"<its name>\", \"step_ms\": <milliseconds>}");
    const std::chrono::milliseconds step(body["step_ms"].get<std::int64_t>());
    if (step < SHORTEST_WALK_STEP || step > LONGEST_WALK_STEP)
        return refusal(400, "a walk's step lasts " + std::to_string(SHORTEST_WALK_STEP.count()) + " to " +
                                std::to_string(LONGEST_WALK_STEP.count()) + " ms");
    return reply(start_walk(body["controller"].get<std::string>(), step));
}

// Empty once the walk's first step is shown; else why not.
std::string PanelServer::start_walk(const std::string& controller, std::chrono::milliseconds step)
{
    end_walk();
    OutputMap map;
    reset_output_map(map);
    load_map_(map);
    std::array<bool, MAX_CHANNELS> driven{};
    for (const std::int32_t output : map)
        driven[static_cast<std::size_t>(output)] = true;
    Walk walk;
    walk.controller = controller;
    walk.step = step;
    walk.number = ++walks_;
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        if (driven[static_cast<std::size_t>(k)])
            walk.steps.insert(walk.steps.end(), {signal1_bit(k), signal2_bit(k), signal1_bit(k) | signal2_bit(k)});
    }
    walk_ = std::move(walk);
    take_walk_step();
    return walk_ ? std::string() : "no controller is named " + text_excerpt(controller);
}

void PanelServer::take_walk_step()
{
    if (!walk_)
        return;
    if (walk_->next == walk_->steps.size() || !hub_.show_walk(walk_->controller, walk_->steps[walk_->next])) {
        end_walk();
        return;
    }
    ++walk_->next;
    walk_timer_.expires_after(walk_->step);
    walk_timer_.async_wait([this, number = walk_->number, alive = std::weak_ptr<int>(alive_)](
                               const asio::error_code& error) {
        if (!error && alive.lock() && walk_ && walk_->number == number)
            take_walk_step();
    });
}

void PanelServer::end_walk()
{
    if (!walk_)
        return;
    walk_timer_.cancel();
    const std::string controller = walk_->controller;
    walk_.reset();
    hub_.show_walk(controller, std::nullopt);
}

void PanelServerFree::operator()(PanelServer* server) const
{
    delete server;
}

namespace {

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

PanelHosts panel_hosts(const PanelOptions& options)
{
    const std::string port = ":" + std::to_string(options.port);
    PanelHosts hosts;
    hosts.names = {"localhost" + port, "127.0.0.1" + port, "[::1]" + port};
    if (options.address.empty())
        return hosts;
    asio::error_code failure;
    const auto address = asio::ip::make_address(options.address, failure);
    if (!failure && address.is_unspecified()) {
        hosts.any = true;
        return hosts;
    }
    const auto add = [&](const std::string& name) {
        const std::string host = lower_case((name.find(':') != std::string::npos ? "[" + name + "]" : name) + port);
        if (std::find(hosts.names.begin(), hosts.names.end(), host) == hosts.names.end())
            hosts.names.push_back(host);
    };
    // As given, and as a browser writes it (IPv6 shortened).
    add(options.address);
    if (!failure)
        add(address.to_string());
    // This computer's name, and its first part when the name is a fully
    // qualified one. Nothing is looked up: a slow name server must not hold
    // up the start.
    const std::string name = asio::ip::host_name(failure);
    if (!failure && !name.empty()) {
        add(name);
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos && dot > 0)
            add(name.substr(0, dot));
    }
    return hosts;
}

bool panel_answers_to(const PanelHosts& hosts, const std::string& host)
{
    if (host.empty())
        return false;
    if (hosts.any)
        return true;
    return std::find(hosts.names.begin(), hosts.names.end(), lower_case(host)) != hosts.names.end();
}

std::string panel_snapshot(const Hub& hub, const MapLoader& load_map, const MameViewSource& mame,
                           const DmxViewSource& dmx)
{
    nlohmann::json controllers = nlohmann::json::array();
    for (const ControllerView& view : hub.controllers()) {
        nlohmann::json controller = {
            {"path", view.path},
            {"serial", view.serial_number},
            {"name", view.name},
            {"status", status_name(view.status)},
            {"open", view.status == ControllerStatus::open},
            {"state", view.has_written ? nlohmann::json(output_digits(view.written)) : nlohmann::json(nullptr)},
            {"mask", view.has_written ? nlohmann::json(hex_mask(view.written)) : nlohmann::json(nullptr)},
        };
        if (view.status == ControllerStatus::failing) {
            controller["next_try_ms"] = view.next_try.count();
            controller["error"] = view.error;
        }
        nlohmann::json pending = nlohmann::json::array();
        for (const PendingSignal& signal : view.pending)
            pending.push_back({{"output", signal.output},
                               {"signal", signal.signal},
                               {"kind", signal.interlock                    ? "interlock"
                                        : signal.kind == TimerKind::pulse ? "pulse"
                                                                          : "blink"},
                               {"next", signal.next_value ? "on" : "off"},
                               {"in_ms", signal.next_in.count()}});
        controller["pending"] = pending;
        // The signals under an output rule, and the blinks max-on cut.
        controller["ruled"] = hex_mask(view.ruled);
        controller["cut"] = hex_mask(view.cut);
        // The panel's walk: what it shows instead.
        controller["walk"] = view.walk ? nlohmann::json(hex_mask(*view.walk)) : nlohmann::json(nullptr);
        controllers.push_back(controller);
    }
    OutputMap map;
    reset_output_map(map);
    load_map(map);
    nlohmann::json routes = nlohmann::json::array();
    for (int channel = 0; channel < MAX_CHANNELS; ++channel)
        routes.push_back(map[static_cast<std::size_t>(channel)] + 1);
    nlohmann::json snapshot = {{"version", hub.change_count()}, {"controllers", controllers}, {"routes", routes}};
    MameView view;
    if (mame && mame(view)) {
        nlohmann::json outputs = nlohmann::json::array();
        for (const MameOutputView& output : view.outputs) {
            nlohmann::json drives = nullptr;
            if (output.mapped) {
                drives = nlohmann::json::array();
                for (const MameTarget& target : output.targets)
                    drives.push_back(mame_target_text(target));
            }
            outputs.push_back({{"name", output.name}, {"value", output.value}, {"drives", drives}});
        }
        snapshot["mame"] = {{"address", view.address},
                            {"connected", view.connected},
                            {"game", view.game.empty() ? nlohmann::json(nullptr) : nlohmann::json(view.game)},
                            {"outputs", outputs}};
    }
    DmxView dmx_now;
    if (dmx && dmx(dmx_now)) {
        nlohmann::json sources = nlohmann::json::array();
        for (const DmxSourceView& source : dmx_now.sources)
            sources.push_back({{"protocol", source.protocol},
                               {"name", source.name},
                               {"address", source.address},
                               {"priority", source.priority},
                               {"frames_per_second", source.frames_per_second},
                               {"heard_ms_ago", source.heard_ms_ago}});
        nlohmann::json slots = nlohmann::json::array();
        for (const DmxSlotsView& mapped : dmx_now.slots)
            slots.push_back({{"controller", mapped.controller},
                             {"first", mapped.first},
                             {"count", mapped.count},
                             {"levels", mapped.levels}});
        snapshot["dmx"] = {
            {"sacn_universe", dmx_now.sacn_universe != 0 ? nlohmann::json(dmx_now.sacn_universe) : nlohmann::json(nullptr)},
            {"artnet_port_address", dmx_now.artnet_port_address >= 0 ? nlohmann::json(dmx_now.artnet_port_address)
                                                                     : nlohmann::json(nullptr)},
            {"listen", dmx_now.listen},
            {"frames", dmx_now.frames},
            {"dropped", dmx_now.dropped},
            {"sources", sources},
            {"slots", slots}};
    }
    return snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool make_panel_secret(std::string& secret, std::string& error)
{
    unsigned char bytes[32];
    if (!random_bytes(bytes, sizeof bytes, error))
        return false;
    static constexpr char DIGITS[] = "0123456789abcdef";
    secret.clear();
    for (const unsigned char byte : bytes) {
        secret.push_back(DIGITS[byte >> 4]);
        secret.push_back(DIGITS[byte & 15]);
    }
    return true;
}

bool start_panel(asio::io_context& loop, Hub& hub, const PanelOptions& options, MapLoader load_map, HubLog log,
                 PanelServerHolder& server, std::string& error)
{
    PanelServerHolder started(new PanelServer(loop, hub, options, std::move(load_map), std::move(log)));
    if (!started->start(error))
        return false;
    server = std::move(started);
    return true;
}

void stop_panel(PanelServerHolder& server)
{
    if (server)
        server->stop();
    server.reset();
}
