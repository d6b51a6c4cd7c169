#include "serve/mqtt/mqtt_bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "app/output_mask.h"
#include "host/private_files.h"
#include "serve/address.h"
#include "serve/core/controller_names.h"
#include "serve/limited_log.h"
#include "serve/mqtt/mqtt_topics.h"
#include "serve/core/request.h"
#include "serve/text.h"
#include "serve/text_excerpt.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

using namespace std::chrono_literals;

constexpr auto FIRST_PAUSE = std::chrono::milliseconds(1000);
constexpr auto LAST_PAUSE = std::chrono::milliseconds(30000);
// A broker that takes the connection but never answers it is left.
constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(10000);
// At the end, the time given to `offline` and the goodbye.
constexpr auto GOODBYE_TIME = std::chrono::milliseconds(1000);
// Changes are gathered this long before they are published.
constexpr auto GATHER_TIME = std::chrono::milliseconds(50);
// Home Assistant's "online" brings the configurations again, at most this
// often.
constexpr auto REDISCOVERY_PAUSE = std::chrono::milliseconds(5000);
// Messages handed to the loop and not taken yet; past this the client's
// thread drops what arrives, so that a flood holds no memory.
constexpr int MAX_PENDING_MESSAGES = 1000;
constexpr int KEEPALIVE_SECONDS = 30;
constexpr int MQTT_QOS = 1;
constexpr std::size_t MAX_PASSWORD_FILE = 4096;

// A signal's place in a controller's lists: output by output, signal 1
// before signal 2.
std::size_t signal_place(int output, int signal)
{
    return static_cast<std::size_t>((output - 1) * 2 + signal - 1);
}

// What a signal's topics say: its value, ON for a blinking one, and its
// attributes. A blink is published once, with its rhythm, not edge by edge.
struct ShownSignals {
    OutputMask mask = 0;
    std::array<std::string, SIGNAL_COUNT> attributes;
};

ShownSignals shown_signals(const ControllerView& view, bool with_blinks)
{
    ShownSignals shown;
    shown.mask = view.written;
    shown.attributes.fill("{\"blink\":false}");
    // A controller that takes no reports shows no blink.
    if (!with_blinks || view.status != ControllerStatus::open)
        return shown;
    for (const PendingSignal& pending : view.pending) {
        if (pending.kind != TimerKind::blink)
            continue;
        shown.mask |= signal_bit(pending.output, pending.signal);
        const nlohmann::json blink = {
            {"blink", true}, {"on_ms", pending.time_on.count()}, {"off_ms", pending.time_off.count()}};
        shown.attributes[signal_place(pending.output, pending.signal)] = blink.dump();
    }
    return shown;
}

// The first line of the password file, without its line break.
bool read_password(const NativeString& path, std::string& password)
{
    std::string text;
    bool too_big = false;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        if (chunk.size() > MAX_PASSWORD_FILE - text.size()) {
            too_big = true;
            return false;
        }
        text.append(chunk);
        return text.find('\n') == std::string::npos;
    });
    if (!opened || (too_big && text.find('\n') == std::string::npos))
        return false;
    password = text.substr(0, text.find_first_of("\r\n"));
    return true;
}

std::string system_error_text(int number)
{
    return std::system_category().message(number);
}

} // namespace

bool read_mqtt_address(const std::string& text, MqttOptions& options)
{
    return read_host_and_port(text, AddressDefault::port, options.host, options.port);
}

bool is_mqtt_prefix(const std::string& text)
{
    if (text.empty() || text.front() == '/' || text.back() == '/' || text.find("//") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '/' || c == '_' || c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9');
    });
}

class MqttBridge {
public:
    MqttBridge(asio::io_context& loop, Hub& hub, const MqttOptions& options, HubLog log)
        : loop_(loop), hub_(hub), options_(options), log_(std::move(log)), gather_timer_(loop),
          refusals_(loop, log_, "MQTT: ", "more messages refused or dropped, not logged one by one"), rediscover_timer_(loop),
          alive_(std::make_shared<int>(0)), alive_weak_(alive_)
    {
    }
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    bool start(std::string& error);
    void stop_commands();
    void stop();
    bool finished(std::chrono::milliseconds deadline);

private:
    // A controller as the broker knows it, by the name the hub gave it.
    struct Known {
        std::string name;     // how requests name it
        std::string token;    // CTRL in topics
        bool discovered = false;
        bool has_available = false;
        bool available = false;
        bool has_state = false;
        OutputMask state = 0;
        std::array<std::string, SIGNAL_COUNT> attributes;  // as published, with the state
    };

    // The client's thread.
    void run();
    bool stop_requested();
    static void on_connect(mosquitto* client, void* self, int code);
    static void on_disconnect(mosquitto* client, void* self, int code);
    static void on_publish(mosquitto* client, void* self, int mid);
    static void on_message(mosquitto* client, void* self, const mosquitto_message* message);
    void post(std::function<void()> work);

    // The loop.
    void connected();
    void away(const std::string& why);
    void take(const std::string& topic, const std::string& payload, bool retained);
    void take_kept(const MqttCommand& kept, const std::string& payload);
    void rediscover();
    void refuse(const std::string& topic, const std::string& why, std::string_view payload);
    void changed();
    void flush();
    void publish(const std::string& topic, const std::string& payload);
    void publish_state(Known& known, const ControllerView& view);
    void publish_availability(Known& known, bool available);
    void publish_discovery(const Known& known);
    Known* known_by_token(const std::string& token);
    std::vector<Known>::iterator take_known(const ControllerView& view);

    asio::io_context& loop_;
    Hub& hub_;
    MqttOptions options_;
    HubLog log_;
    std::string address_;    // HOST:PORT
    std::string base_;       // PREFIX/NODE
    std::string node_;
    std::string client_id_;
    std::string password_;

    mosquitto* client_ = nullptr;
    bool library_started_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::atomic<bool> finished_{false};
    // The message id of `offline` at the end, and the last one the broker
    // acknowledged.
    std::atomic<int> goodbye_mid_{-1};
    std::atomic<int> acknowledged_mid_{-1};
    // Only the client's thread touches these.
    bool session_accepted_ = false;
    bool session_over_ = false;

    // Only the loop touches these.
    bool connected_ = false;
    bool ending_ = false;    // no more commands: the controllers take their last states
    bool stopping_ = false;
    bool ever_connected_ = false;
    bool away_said_ = false;
    std::string last_refusal_;  // the broker's last reason, logged once
    std::vector<Known> known_;
    asio::steady_timer gather_timer_;
    bool gathering_ = false;
    int change_notice_ = -1;
    LimitedLog refusals_;
    bool rediscover_ = false;
    std::chrono::steady_clock::time_point discovered_at_{};
    asio::steady_timer rediscover_timer_;
    // Shared with the client's thread.
    std::atomic<int> pending_messages_{0};
    std::atomic<std::uint64_t> dropped_messages_{0};

    std::shared_ptr<int> alive_;
    std::weak_ptr<int> alive_weak_;
};

bool MqttBridge::start(std::string& error)
{
    if (options_.node.empty()) {
        asio::error_code failed;
        options_.node = asio::ip::host_name(failed);
    }
    node_ = token_of(options_.node);
    base_ = options_.prefix + "/" + node_;
    const bool v6 = options_.host.find(':') != std::string::npos;
    address_ = (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port);
    if (!options_.password_file.empty() && !read_password(options_.password_file, password_)) {
        error = "the MQTT password file cannot be read";
        return false;
    }
    unsigned char random[4];
    std::string ignored;
    // Short enough for every broker (23 characters), and another at each
    // start: two servers never push each other off.
    client_id_ = "setoutputs-";
    if (random_bytes(random, sizeof random, ignored)) {
        for (const unsigned char byte : random)
            client_id_.append(hex_mask(byte).substr(14));
    }

    mosquitto_lib_init();
    library_started_ = true;
    client_ = mosquitto_new(client_id_.c_str(), true, this);
    if (client_ == nullptr) {
        error = "the MQTT client cannot be made: " + system_error_text(errno);
        return false;
    }
    mosquitto_threaded_set(client_, true);
    // Every message goes out at once, none held back for acknowledgements:
    // the last states and `offline` leave before the goodbye at the end.
    mosquitto_max_inflight_messages_set(client_, 0);
    // Acknowledgements and states leave at once (no Nagle's algorithm). The
    // broker's own side is the broker's setting: mosquitto's set_tcp_nodelay.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(client_, options_.user.c_str(),
                                  options_.password_file.empty() ? nullptr : password_.c_str()) != MOSQ_ERR_SUCCESS) {
        error = "the MQTT user cannot be set";
        return false;
    }
    if (!options_.cafile.empty()) {
        const int code = mosquitto_tls_set(client_, options_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (code == MOSQ_ERR_NOT_SUPPORTED) {
            error = "this build of setoutputs-serve has no TLS for MQTT: --mqtt-cafile cannot be used";
            return false;
        }
        if (code != MOSQ_ERR_SUCCESS) {
            error = "the MQTT CA file cannot be used: " + std::string(mosquitto_strerror(code));
            return false;
        }
    }
    const std::string status = base_ + "/status";
    mosquitto_will_set(client_, status.c_str(), 7, "offline", MQTT_QOS, true);
    mosquitto_connect_callback_set(client_, &MqttBridge::on_connect);
    mosquitto_disconnect_callback_set(client_, &MqttBridge::on_disconnect);
    mosquitto_publish_callback_set(client_, &MqttBridge::on_publish);
    mosquitto_message_callback_set(client_, &MqttBridge::on_message);

    // What it publishes: what the controllers took, their timers, whether
    // they are here; not the front ends' own views. Once the controllers'
    // last writes are done at the end, what each took last, then `offline`.
    change_notice_ = hub_.on_change([this](const ChangeNotice& notice) {
        if (notice.kind == ChangeKind::ended)
            stop();
        else if (notice.kind != ChangeKind::outside)
            changed();
    });
    log_("MQTT: joining the broker at " + address_ + " as " + base_);
    thread_ = std::thread([this] { run(); });
    return true;
}

MqttBridge::~MqttBridge()
{
    if (change_notice_ >= 0 && !stopping_)
        hub_.drop_change_notice(change_notice_);
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_requested_ = true;
        }
        wake_.notify_all();
        if (!finished(GOODBYE_TIME + GOODBYE_TIME)) {
            // Still inside the library: it keeps the client and this.
            thread_.detach();
            return;
        }
        thread_.join();
    }
    if (client_ != nullptr)
        mosquitto_destroy(client_);
    if (library_started_)
        mosquitto_lib_cleanup();
}

// The client's thread: connect, run the session, and after it a pause that
// doubles from 1 s to 30 s (back to 1 s after a session the broker took).
void MqttBridge::run()
{
    auto pause = FIRST_PAUSE;
    while (!stop_requested()) {
        session_accepted_ = false;
        session_over_ = false;
        std::string why;
        int code = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, KEEPALIVE_SECONDS);
        if (code == MOSQ_ERR_ERRNO)
            why = system_error_text(errno);
        else if (code != MOSQ_ERR_SUCCESS)
            why = mosquitto_strerror(code);
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point stop_seen{};
        bool goodbye_sent = false;
        while (code == MOSQ_ERR_SUCCESS && !session_over_) {
            code = mosquitto_loop(client_, 100, 1);
            const auto now = std::chrono::steady_clock::now();
            if (code == MOSQ_ERR_ERRNO)
                why = system_error_text(errno);
            else if (code != MOSQ_ERR_SUCCESS && code != MOSQ_ERR_NO_CONN)
                why = mosquitto_strerror(code);
            if (!session_accepted_ && now - started > CONNECT_TIMEOUT) {
                why = "no answer to the connection";
                break;
            }
            if (stop_requested()) {
                if (stop_seen == std::chrono::steady_clock::time_point{})
                    stop_seen = now;
                if (!session_accepted_ || now - stop_seen > GOODBYE_TIME)
                    break;
                // The loop had not heard of this session yet: `offline`
                // from here, so that the goodbye does not leave the status
                // online.
                if (goodbye_mid_ < 0) {
                    int mid = -1;
                    const std::string status = base_ + "/status";
                    mosquitto_publish(client_, &mid, status.c_str(), 7, "offline", MQTT_QOS, true);
                    goodbye_mid_ = mid;
                }
                // The goodbye once the broker has taken `offline`, and with
                // it every message before: a connection closed before that
                // may lose them on the way.
                const int goodbye = goodbye_mid_;
                if (!goodbye_sent && goodbye >= 0 && acknowledged_mid_ == goodbye) {
                    mosquitto_disconnect(client_);
                    goodbye_sent = true;
                }
            }
        }
        // Sends the goodbye where there is a connection, and drops its socket.
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 0, 1);
        if (stop_requested())
            break;
        // A session the broker took and kept a while: the next try comes
        // soon. One that it drops at once is tried on the growing pause.
        if (session_accepted_ && std::chrono::steady_clock::now() - started > LAST_PAUSE)
            pause = FIRST_PAUSE;
        post([this, why] { away(why); });
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, pause, [this] { return stop_requested_; });
        pause = std::min(pause * 2, LAST_PAUSE);
    }
    finished_ = true;
}

bool MqttBridge::stop_requested()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requested_;
}

void MqttBridge::on_connect(mosquitto* client, void* self, int code)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    if (code != 0) {
        const std::string why = std::string("the broker refused the connection: ") + mosquitto_connack_string(code);
        bridge->session_over_ = true;
        bridge->post([bridge, why] {
            if (why != bridge->last_refusal_)
                bridge->log_("MQTT: " + why + "; trying again");
            bridge->last_refusal_ = why;
        });
        return;
    }
    bridge->session_accepted_ = true;
    const std::string base = bridge->base_;
    for (const std::string& topic : {base + "/set", base + "/+/state/set", base + "/+/+/+/set"})
        mosquitto_subscribe(client, nullptr, topic.c_str(), MQTT_QOS);
    // What the broker keeps from before (an earlier run may have ended
    // without its end): the states this run has not confirmed are set right.
    for (const std::string& topic : {base + "/+/state", base + "/+/available"})
        mosquitto_subscribe(client, nullptr, topic.c_str(), MQTT_QOS);
    if (!bridge->options_.discovery.empty())
        mosquitto_subscribe(client, nullptr, (bridge->options_.discovery + "/status").c_str(), MQTT_QOS);
    bridge->post([bridge] { bridge->connected(); });
}

void MqttBridge::on_publish(mosquitto*, void* self, int mid)
{
    // The broker acknowledges in order: once `offline` is, all before it
    // are, and nothing is published after it.
    static_cast<MqttBridge*>(self)->acknowledged_mid_ = mid;
}

void MqttBridge::on_disconnect(mosquitto*, void* self, int)
{
    static_cast<MqttBridge*>(self)->session_over_ = true;
}

void MqttBridge::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    if (message == nullptr || message->topic == nullptr)
        return;
    // Only what the broker kept matters on the state topics: what comes on
    // them now is this server's own publishing coming back.
    const std::string_view topic_seen = message->topic;
    const auto ends_in = [&](std::string_view end) {
        return topic_seen.size() >= end.size() && topic_seen.substr(topic_seen.size() - end.size()) == end;
    };
    if (!message->retain && (ends_in("/state") || ends_in("/available")))
        return;
    if (bridge->pending_messages_ >= MAX_PENDING_MESSAGES) {
        ++bridge->dropped_messages_;
        return;
    }
    ++bridge->pending_messages_;
    // One byte past the limit tells the reader the payload is too long.
    const auto length = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    std::string payload(static_cast<const char*>(message->payload), std::min(length, MAX_MQTT_PAYLOAD + 1));
    std::string topic = message->topic;
    const bool retained = message->retain;
    bridge->post([bridge, topic = std::move(topic), payload = std::move(payload), retained] {
        --bridge->pending_messages_;
        bridge->take(topic, payload, retained);
    });
}

void MqttBridge::post(std::function<void()> work)
{
    asio::post(loop_, [alive = alive_weak_, work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

void MqttBridge::connected()
{
    if (stopping_)
        return;
    connected_ = true;
    last_refusal_.clear();
    if (!ever_connected_)
        log_("MQTT: connected to the broker at " + address_);
    else if (away_said_)
        log_("MQTT: back on the broker at " + address_);
    ever_connected_ = true;
    away_said_ = false;
    // Everything again: the broker may have lost its retained messages.
    publish(base_ + "/status", "online");
    rediscover_ = false;
    for (Known& known : known_) {
        known.discovered = false;
        known.has_available = false;
        known.has_state = false;
    }
    flush();
}

void MqttBridge::away(const std::string& why)
{
    connected_ = false;
    if (stopping_ || away_said_)
        return;
    away_said_ = true;
    if (!last_refusal_.empty())
        return;  // said already, with the broker's reason
    log_("MQTT: the broker at " + address_ + " is away" + (why.empty() ? std::string() : " (" + why + ")") +
         "; trying again after 1 s, then after pauses doubling to 30 s; the controllers keep their states");
}

// The controller as the broker knows it: by the name the hub gave it, which
// it keeps while the server runs, also back under another path.
std::vector<MqttBridge::Known>::iterator MqttBridge::take_known(const ControllerView& view)
{
    const auto known = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.name == view.name; });
    if (known != known_.end())
        return known;
    Known fresh;
    fresh.name = view.name;
    fresh.token = view.token;
    known_.push_back(fresh);
    return known_.end() - 1;
}

MqttBridge::Known* MqttBridge::known_by_token(const std::string& token)
{
    for (Known& known : known_) {
        if (known.token == token)
            return &known;
    }
    return nullptr;
}

void MqttBridge::take(const std::string& topic, const std::string& payload, bool retained)
{
    if (stopping_)
        return;
    if (const std::uint64_t dropped = dropped_messages_.exchange(0); dropped > 0)
        refusals_.line(std::to_string(dropped) + " messages dropped unread: they came faster than they were taken");
    const MqttCommand command = read_mqtt_command(base_, options_.discovery, topic, payload);
    if (command.kind == MqttCommandKind::refused) {
        refuse(topic, command.error, payload);
        return;
    }
    if (command.kind == MqttCommandKind::discovery_online)
        rediscover();
    if (command.kind == MqttCommandKind::discovery_online || command.kind == MqttCommandKind::ignored)
        return;
    if (command.kind == MqttCommandKind::kept_state || command.kind == MqttCommandKind::kept_availability) {
        if (retained)
            take_kept(command, payload);
        return;
    }
    if (ending_)
        return;
    // A command the broker kept would be applied again at each connection,
    // long after it was given.
    if (retained) {
        refuse(topic, "a retained command: only commands sent now are taken", payload);
        return;
    }
    Request request;
    switch (command.kind) {
    case MqttCommandKind::refused:
    case MqttCommandKind::ignored:
    case MqttCommandKind::discovery_online:
    case MqttCommandKind::kept_state:
    case MqttCommandKind::kept_availability:
        return;
    case MqttCommandKind::signal:
    case MqttCommandKind::controller_line: {
        const Known* known = known_by_token(command.controller);
        if (known == nullptr) {
            refuse(topic, "no controller is named " + text_excerpt(command.controller) + " here", payload);
            return;
        }
        if (command.kind == MqttCommandKind::signal) {
            request.kind = RequestKind::signals;
            request.chosen = signal_bit(command.output, command.signal);
            request.values = command.on ? request.chosen : 0;
        } else {
            request = parse_request(command.line);
            if (!request.name.empty()) {
                refuse(topic, "a controller's request takes no @NAME", payload);
                return;
            }
        }
        request.name = known->name;
        break;
    }
    case MqttCommandKind::line:
        request = parse_request(command.line);
        break;
    }
    if (request.kind == RequestKind::query || request.kind == RequestKind::empty) {
        refuse(topic, request.kind == RequestKind::query ? "? is answered on the socket only" : "an empty request",
               payload);
        return;
    }
    const std::string reply = hub_.answer(request);
    if (reply.rfind("error:", 0) == 0)
        refuse(topic, reply.substr(7), payload);
}

// A state the broker kept from before this connection. What this run has
// published since replaces it; a controller this run has not heard from is
// offline, and signals no controller has confirmed since the start are not
// known: None, never an ON that may be off.
void MqttBridge::take_kept(const MqttCommand& kept, const std::string& payload)
{
    const Known* known = known_by_token(kept.controller);
    if (kept.kind == MqttCommandKind::kept_availability) {
        if (known == nullptr && payload != "offline")
            publish(base_ + "/" + kept.controller + "/available", "offline");
        return;
    }
    if ((known != nullptr && known->has_state) || payload == "None")
        return;
    const std::string topic = base_ + "/" + kept.controller;
    for (int output = 1; output <= 32; ++output) {
        for (int signal = 1; signal <= 2; ++signal) {
            const std::string signal_topic = topic + "/" + std::to_string(output) + "/" + std::to_string(signal);
            publish(signal_topic, "None");
            publish(signal_topic + "/attributes", "{}");
        }
    }
    publish(topic + "/state", "None");
}

void MqttBridge::refuse(const std::string& topic, const std::string& why, std::string_view payload)
{
    refusals_.line("refused a message on " + text_excerpt(topic, 120) + ": " + text_excerpt(why, 200) +
                   " (payload: \"" + text_excerpt(payload, 40) + "\")");
}

// At most once per pause, by the gathering of changes: a flood of "online"
// costs nothing more.
void MqttBridge::rediscover()
{
    rediscover_ = true;
    const auto due = discovered_at_ + REDISCOVERY_PAUSE;
    if (std::chrono::steady_clock::now() >= due) {
        changed();
        return;
    }
    rediscover_timer_.expires_at(due);
    rediscover_timer_.async_wait([this, alive = alive_weak_](const asio::error_code& error) {
        if (!error && alive.lock() && !stopping_)
            changed();
    });
}

void MqttBridge::changed()
{
    if (gathering_ || stopping_)
        return;
    gathering_ = true;
    gather_timer_.expires_after(GATHER_TIME);
    gather_timer_.async_wait([this, alive = alive_weak_](const asio::error_code& error) {
        if (error || !alive.lock())
            return;
        gathering_ = false;
        flush();
    });
}

// Names new controllers, and publishes what changed since the last time.
void MqttBridge::flush()
{
    if (rediscover_ && connected_) {
        if (std::chrono::steady_clock::now() >= discovered_at_ + REDISCOVERY_PAUSE) {
            rediscover_ = false;
            for (Known& known : known_)
                known.discovered = false;
        } else {
            rediscover();  // waits for its time
        }
    }
    const std::vector<ControllerView> views = hub_.controllers();
    std::vector<bool> here(known_.size(), false);
    for (const ControllerView& view : views) {
        if (view.status == ControllerStatus::absent)
            continue;
        const auto known = take_known(view);
        here.resize(known_.size(), false);
        here[static_cast<std::size_t>(known - known_.begin())] = true;
        if (!connected_)
            continue;
        if (!known->discovered && !options_.discovery.empty()) {
            publish_discovery(*known);
            discovered_at_ = std::chrono::steady_clock::now();
        }
        known->discovered = true;
        publish_availability(*known, view.status == ControllerStatus::open);
        if (view.has_written)
            publish_state(*known, view);
    }
    // Gone: unplugged.
    for (std::size_t k = 0; k < known_.size() && connected_; ++k) {
        if (!here[k])
            publish_availability(known_[k], false);
    }
}

void MqttBridge::publish_availability(Known& known, bool available)
{
    if (!known.has_available || known.available != available)
        publish(base_ + "/" + known.token + "/available", available ? "online" : "offline");
    known.has_available = true;
    known.available = available;
}

// The signals that changed, their attributes that changed, and the mask, if
// it changed: what the controller last took, its blinks shown ON until the
// end, which ends them.
void MqttBridge::publish_state(Known& known, const ControllerView& view)
{
    const ShownSignals shown = shown_signals(view, !ending_);
    if (known.has_state && known.state == shown.mask && known.attributes == shown.attributes)
        return;
    const std::string topic = base_ + "/" + known.token;
    for (int output = 1; output <= 32; ++output) {
        for (int signal = 1; signal <= 2; ++signal) {
            const OutputMask bit = signal_bit(output, signal);
            const std::string signal_topic = topic + "/" + std::to_string(output) + "/" + std::to_string(signal);
            if (!known.has_state || (known.state & bit) != (shown.mask & bit))
                publish(signal_topic, (shown.mask & bit) != 0 ? "ON" : "OFF");
            const std::string& attributes = shown.attributes[signal_place(output, signal)];
            if (!known.has_state || known.attributes[signal_place(output, signal)] != attributes)
                publish(signal_topic + "/attributes", attributes);
        }
    }
    if (!known.has_state || known.state != shown.mask)
        publish(topic + "/state", hex_mask(shown.mask));
    known.has_state = true;
    known.state = shown.mask;
    known.attributes = shown.attributes;
}

void MqttBridge::publish(const std::string& topic, const std::string& payload)
{
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), MQTT_QOS, true);
}

// Home Assistant's discovery: a switch for each signal, on a device for the
// controller that names the node, so that two machines never share one.
void MqttBridge::publish_discovery(const Known& known)
{
    const std::string topic = base_ + "/" + known.token;
    const nlohmann::json device = {
        {"identifiers", {"setoutputs_" + node_ + "_" + known.token}},
        {"name", "Output controller " + known.token + " on " + node_},
        {"manufacturer", "USB vendor 0483"},
        {"model", "USB HID output controller 0483:5750"},
        {"sw_version", "setoutputs " SETOUTPUTS_VERSION},
    };
    const nlohmann::json availability = nlohmann::json::array({{{"topic", base_ + "/status"}},
                                                               {{"topic", topic + "/available"}}});
    for (int output = 1; output <= 32; ++output) {
        for (int signal = 1; signal <= 2; ++signal) {
            const std::string id = node_ + "_" + known.token + "_" + std::to_string(output) + "_" + std::to_string(signal);
            const std::string signal_topic = topic + "/" + std::to_string(output) + "/" + std::to_string(signal);
            const nlohmann::json config = {
                {"name", "Output " + std::to_string(output) + " signal " + std::to_string(signal)},
                {"unique_id", "setoutputs_" + id},
                {"command_topic", signal_topic + "/set"},
                {"state_topic", signal_topic},
                {"json_attributes_topic", signal_topic + "/attributes"},
                {"payload_on", "ON"},
                {"payload_off", "OFF"},
                {"state_on", "ON"},
                {"state_off", "OFF"},
                {"availability", availability},
                {"availability_mode", "all"},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"qos", MQTT_QOS},
                {"retain", false},
                {"device", device},
            };
            publish(options_.discovery + "/switch/" + id + "/config",
                    config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
}

// The end begins: no more commands; the state topics go on following what
// the controllers take, their blinks no longer shown ON.
void MqttBridge::stop_commands()
{
    ending_ = true;
    if (connected_)
        changed();
}

void MqttBridge::stop()
{
    if (stopping_)
        return;
    ending_ = true;
    if (connected_) {
        // What each controller took last, before `offline`.
        flush();
        const std::string status = base_ + "/status";
        int mid = -1;
        mosquitto_publish(client_, &mid, status.c_str(), 7, "offline", MQTT_QOS, true);
        goodbye_mid_ = mid;
    }
    stopping_ = true;
    connected_ = false;
    gather_timer_.cancel();
    rediscover_timer_.cancel();
    refusals_.finish();
    if (change_notice_ >= 0)
        hub_.drop_change_notice(change_notice_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
}

bool MqttBridge::finished(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!finished_ && thread_.joinable()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void MqttBridgeFree::operator()(MqttBridge* bridge) const
{
    delete bridge;
}

bool start_mqtt_bridge(asio::io_context& loop, Hub& hub, const MqttOptions& options, HubLog log,
                       MqttBridgeHolder& bridge, std::string& error)
{
    MqttBridgeHolder started(new MqttBridge(loop, hub, options, std::move(log)));
    if (!started->start(error))
        return false;
    bridge = std::move(started);
    return true;
}

void stop_mqtt_commands(MqttBridgeHolder& bridge)
{
    if (bridge)
        bridge->stop_commands();
}

bool mqtt_bridge_finished(MqttBridgeHolder& bridge, std::chrono::milliseconds deadline)
{
    return !bridge || bridge->finished(deadline);
}
