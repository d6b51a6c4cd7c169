#include "serve/osc/osc_receiver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include "serve/limited_log.h"
#include "serve/osc/osc_packets.h"
#include "serve/text_excerpt.h"

namespace {

using asio::ip::udp;

// A show's burst of messages must not be lost while the loop waits on a
// slow controller.
constexpr int RECEIVE_BUFFER_SIZE = 1024 * 1024;

// Each refresh sends every signal of every controller to every receiver: the
// refreshes within this time of a dump are one dump at its end, so that a
// flood of them cannot crowd out the messages that switch outputs.
constexpr std::chrono::milliseconds REFRESH_GAP{100};

std::string endpoint_text(const udp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

} // namespace

bool osc_wanted(const OscOptions& options)
{
    return options.port != 0;
}

class OscReceiver final : public FrontEnd {
public:
    OscReceiver(asio::io_context& loop, Hub& hub, const OscOptions& options, HubLog log)
        : loop_(loop), hub_(hub), options_(options), log_(std::move(log)),
          bad_log_(loop, log_, "OSC: ", "more datagrams dropped", 5, std::chrono::seconds(60)), feedback_v4_(loop),
          feedback_v6_(loop), refresh_timer_(loop)
    {
    }
    ~OscReceiver() override
    {
        if (change_notice_ != 0)
            hub_.drop_change_notice(change_notice_);
    }
    OscReceiver(const OscReceiver&) = delete;
    OscReceiver& operator=(const OscReceiver&) = delete;

    bool open(std::string& error);
    void stop() override;
    std::string query_lines() const override
    {
        return "osc port=" + std::to_string(options_.port) + " taken=" + std::to_string(taken_) +
               " dropped=" + std::to_string(dropped_) + "\n";
    }

private:
    struct Port {
        udp::socket socket;
        std::array<std::uint8_t, MAX_OSC_DATAGRAM + 1> buffer{};
        udp::endpoint sender;
        explicit Port(asio::io_context& loop) : socket(loop) {}
    };
    // What the feedback last said of a controller: the signals as it took
    // them, once it took a report since it was opened.
    struct Shown {
        bool has_state = false;
        OutputMask state = 0;
    };

    bool bind(const udp::endpoint& endpoint, bool may_be_missing, std::string& error);
    bool open_feedback(std::string& error);
    void receive(Port& port);
    void take(const Port& port, std::size_t size);
    void drop(const udp::endpoint& sender, const std::string& why);
    void feedback_soon();
    void refresh();
    void send_feedback(bool everything);
    void send(const std::vector<std::uint8_t>& message);

    asio::io_context& loop_;
    Hub& hub_;
    OscOptions options_;
    HubLog log_;
    LimitedLog bad_log_;
    std::vector<std::unique_ptr<Port>> ports_;
    udp::socket feedback_v4_;
    udp::socket feedback_v6_;
    std::vector<udp::endpoint> feedback_;
    std::map<std::string, Shown> shown_;  // by the controller's name
    bool feedback_due_ = false;
    asio::steady_timer refresh_timer_;
    std::chrono::steady_clock::time_point last_refresh_{};
    bool refresh_due_ = false;
    bool stopped_ = false;
    std::uint64_t taken_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<OscMessage> messages_;
    int change_notice_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

bool OscReceiver::bind(const udp::endpoint& endpoint, bool may_be_missing, std::string& error)
{
    auto port = std::make_unique<Port>(loop_);
    asio::error_code failed;
    port->socket.open(endpoint.protocol(), failed);
    if (!failed && endpoint.address().is_v6())
        port->socket.set_option(asio::ip::v6_only(true), failed);
    if (!failed)
        port->socket.bind(endpoint, failed);
    if (failed) {
        // A computer without IPv6 takes OSC on 127.0.0.1 alone.
        if (may_be_missing && failed != asio::error::address_in_use && failed != asio::error::access_denied) {
            log_("OSC: not on " + endpoint.address().to_string() + ": " + failed.message());
            return true;
        }
        error = "OSC cannot listen on " + endpoint_text(endpoint) + ": " + failed.message();
        return false;
    }
    asio::error_code ignored;
    port->socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_SIZE), ignored);
    ports_.push_back(std::move(port));
    return true;
}

bool OscReceiver::open_feedback(std::string& error)
{
    for (const OscFeedbackAddress& address : options_.feedback) {
        asio::error_code failed;
        const asio::ip::address host =
            asio::ip::make_address(address.host == "localhost" ? "127.0.0.1" : address.host, failed);
        if (failed) {
            error = "OSC: not an IP address for feedback: " + address.host;
            return false;
        }
        udp::socket& socket = host.is_v6() ? feedback_v6_ : feedback_v4_;
        if (!socket.is_open()) {
            socket.open(host.is_v6() ? udp::v6() : udp::v4(), failed);
            // A receiver that is slow or away loses feedback, never holds up
            // the loop.
            if (!failed)
                socket.non_blocking(true, failed);
            if (failed) {
                error = "OSC cannot send feedback to " + address.host + ": " + failed.message();
                return false;
            }
        }
        // A receiver named twice (by its address and as localhost) is
        // sent each message once.
        const udp::endpoint endpoint(host, static_cast<unsigned short>(address.port));
        if (std::find(feedback_.begin(), feedback_.end(), endpoint) == feedback_.end())
            feedback_.push_back(endpoint);
    }
    return true;
}

bool OscReceiver::open(std::string& error)
{
    const auto port = static_cast<unsigned short>(options_.port);
    std::string where;
    if (options_.listen.empty()) {
        if (!bind(udp::endpoint(asio::ip::address_v4::loopback(), port), false, error) ||
            !bind(udp::endpoint(asio::ip::address_v6::loopback(), port), true, error))
            return false;
        where = ports_.size() == 2 ? "127.0.0.1 and ::1" : "127.0.0.1";
    } else {
        asio::error_code failed;
        const asio::ip::address listen = asio::ip::make_address(options_.listen, failed);
        if (failed) {
            error = "OSC: not an IP address: " + options_.listen;
            return false;
        }
        if (!bind(udp::endpoint(listen, port), false, error))
            return false;
        where = listen.to_string();
        if (!listen.is_loopback())
            log_("WARNING: OSC is taken from " +
                 (listen.is_unspecified() ? std::string("every network this computer is on")
                                          : "the network of " + listen.to_string()) +
                 ": anyone there can switch the outputs (without --osc-listen, programs on this computer only)");
    }
    if (!open_feedback(error))
        return false;
    log_("OSC: taking /setoutputs/... on UDP port " + std::to_string(options_.port) + " of " + where);
    for (const udp::endpoint& endpoint : feedback_)
        log_("OSC: feedback to " + endpoint_text(endpoint));
    if (!feedback_.empty()) {
        change_notice_ = hub_.on_change([this](const ChangeNotice& notice) {
            if (notice.kind == ChangeKind::taken || notice.kind == ChangeKind::controllers)
                feedback_soon();
        });
    }
    for (auto& bound : ports_)
        receive(*bound);
    return true;
}

void OscReceiver::receive(Port& port)
{
    port.socket.async_receive_from(
        asio::buffer(port.buffer), port.sender,
        [this, &port, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error, std::size_t size) {
            if (!alive.lock() || stopped_ || error == asio::error::operation_aborted)
                return;
            if (error == asio::error::message_size)
                drop(port.sender, osc_fault_text(OscFault::too_long));
            else if (!error)
                take(port, size);
            // Other errors (an ICMP notice of an earlier send on Windows)
            // end nothing: the next datagram is read.
            receive(port);
        });
}

void OscReceiver::drop(const udp::endpoint& sender, const std::string& why)
{
    ++dropped_;
    bad_log_.line("dropped a datagram from " + endpoint_text(sender) + ": " + why);
}

void OscReceiver::take(const Port& port, std::size_t size)
{
    OscFault fault = OscFault::none;
    if (!read_osc_packet(port.buffer.data(), size, messages_, fault)) {
        drop(port.sender, osc_fault_text(fault));
        return;
    }
    OscCommand command = read_osc_command(messages_);
    if (command.refused) {
        drop(port.sender, text_excerpt(command.error, 200));
        return;
    }
    // Every controller named must be known before any request is taken.
    const std::vector<ControllerView> controllers = hub_.controllers();
    for (OscRequest& request : command.requests) {
        if (request.controller.empty())
            continue;
        const auto named = std::find_if(controllers.begin(), controllers.end(),
                                        [&](const ControllerView& view) { return view.token == request.controller; });
        if (named == controllers.end()) {
            drop(port.sender, "no controller is named " + text_excerpt(request.controller) + " here");
            return;
        }
        request.request.name = named->name;
    }
    for (const OscRequest& request : command.requests) {
        const std::string reply = hub_.answer(request.request);
        if (reply.rfind("error:", 0) == 0) {
            drop(port.sender, text_excerpt(reply.substr(7), 200));
            return;
        }
    }
    ++taken_;
    if (command.refresh)
        refresh();
}

// Once the handler that told of the change is done: every change of its
// turn of the loop in one look.
void OscReceiver::feedback_soon()
{
    if (feedback_due_ || stopped_)
        return;
    feedback_due_ = true;
    asio::post(loop_, [this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.lock() || stopped_)
            return;
        feedback_due_ = false;
        send_feedback(false);
    });
}

// Every signal again, now or, within REFRESH_GAP of the last dump, once at
// its end for all the refreshes asked meanwhile.
void OscReceiver::refresh()
{
    if (refresh_due_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refresh_ >= REFRESH_GAP) {
        last_refresh_ = now;
        send_feedback(true);
        return;
    }
    refresh_due_ = true;
    refresh_timer_.expires_at(last_refresh_ + REFRESH_GAP);
    refresh_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!alive.lock() || stopped_ || error == asio::error::operation_aborted)
            return;
        refresh_due_ = false;
        last_refresh_ = std::chrono::steady_clock::now();
        send_feedback(true);
    });
}

// Each signal a controller took that the feedback has not said yet; all 64
// of a controller whose first report since it was opened this is, or with
// `everything`.
void OscReceiver::send_feedback(bool everything)
{
    if (feedback_.empty())
        return;
    for (const ControllerView& view : hub_.controllers()) {
        Shown& shown = shown_[view.name];
        if (!view.has_written) {
            shown.has_state = false;
            continue;
        }
        const OutputMask changed = everything || !shown.has_state ? ~OutputMask{0} : shown.state ^ view.written;
        shown.has_state = true;
        shown.state = view.written;
        if (changed == 0)
            continue;
        const std::string base = "/setoutputs/" + view.token + "/";
        for (int output = 1; output <= 32; ++output) {
            for (int signal = 1; signal <= 2; ++signal) {
                const OutputMask bit = signal_bit(output, signal);
                if ((changed & bit) == 0)
                    continue;
                send(osc_int_message(base + std::to_string(output) + "/" + std::to_string(signal),
                                     (view.written & bit) != 0 ? 1 : 0));
            }
        }
    }
}

void OscReceiver::send(const std::vector<std::uint8_t>& message)
{
    for (const udp::endpoint& endpoint : feedback_) {
        asio::error_code ignored;
        (endpoint.address().is_v6() ? feedback_v6_ : feedback_v4_).send_to(asio::buffer(message), endpoint, 0, ignored);
    }
}

void OscReceiver::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    asio::error_code ignored;
    for (auto& port : ports_)
        port->socket.close(ignored);
    feedback_v4_.close(ignored);
    feedback_v6_.close(ignored);
    refresh_timer_.cancel();
    if (change_notice_ != 0)
        hub_.drop_change_notice(change_notice_);
    change_notice_ = 0;
    bad_log_.finish();
}

bool start_osc_receiver(asio::io_context& loop, Hub& hub, const OscOptions& options, HubLog log,
                        FrontEndHolder& receiver, std::string& error)
{
    auto made = std::make_unique<OscReceiver>(loop, hub, options, std::move(log));
    if (!made->open(error))
        return false;
    receiver = std::move(made);
    return true;
}
