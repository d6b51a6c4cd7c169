#include "serve/mame/mame_follower.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <chrono>
#include <string_view>
#include <utility>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "app/output_mask.h"
#include "host/display.h"
#include "host/loopback_peer.h"
#include "host/mame_window.h"
#include "host/tcp_keepalive.h"
#include "serve/address.h"
#include "serve/limited_log.h"
#include "serve/mame/mame_records.h"
#include "serve/mame/mame_window_client.h"
#include "serve/core/request.h"
#include "serve/text_excerpt.h"

namespace {

using asio::ip::tcp;

// MAME's listener is tried this often while it is not there.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);
// A connection not made by then (a host that drops what it is sent) is tried
// again.
constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(3000);
constexpr std::size_t READ_SIZE = 4096;
// A connection closed sooner than this is no MAME that ran a while: the next
// try waits longer each time, up to the last pause.
constexpr auto SHORT_CONNECTION = std::chrono::milliseconds(1000);
constexpr auto LAST_MAME_RETRY_PAUSE = std::chrono::milliseconds(8000);
// A map unchanged in time and size is read again for a game started later
// than this after the last reading: a flood of game starts reads it no more
// often.
constexpr auto MAP_READ_PAUSE = std::chrono::milliseconds(1000);
// The game MAME names when none runs.
constexpr std::string_view NO_GAME = "___empty";

OutputMask target_bits(const MameTarget& target)
{
    const int k = target.output - 1;
    return ((target.signals & 1) != 0 ? signal1_bit(k) : 0) | ((target.signals & 2) != 0 ? signal2_bit(k) : 0);
}

// 127.0.0.0/8 and ::1, also as ::ffff:127.x.y.z: where any local user may
// listen.
bool is_loopback(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::string endpoint_text(const tcp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

// Tells the log of each faulty line of the map.
class FaultLogger : public MameMapObserver {
public:
    explicit FaultLogger(const HubLog& log) : log_(log) {}
    void fault(MameMapLineNumber line, MameMapFault fault, std::string_view text) override
    {
        log_("MAME map " + user_line_fault_text(line, mame_map_fault_text(fault), text) + " (ignored)");
    }

private:
    const HubLog& log_;
};

} // namespace

bool read_mame_address(const std::string& text, MameOptions& options)
{
    if (text == "windows") {
        options.windows = true;
        options.port = 0;
        return true;
    }
    options.windows = false;
    return read_host_and_port(text, AddressDefault::host, options.host, options.port);
}

bool mame_wanted(const MameOptions& options)
{
    return options.windows || options.port != 0;
}

std::string mame_target_text(const MameTarget& target)
{
    std::string text = std::to_string(target.output);
    if (target.signals != 3)
        text.append(".").append(std::to_string(target.signals));
    if (!target.controller.empty())
        text.append("@").append(target.controller);
    return text;
}

std::string mame_query_lines(const MameView& view)
{
    std::string lines = "mame ";
    lines.append(view.connected ? "connected " : "waiting ").append(view.address);
    lines.append(" game=").append(view.game.empty() ? "none" : view.game).append("\n");
    for (const MameOutputView& output : view.outputs) {
        lines.append("mame-output ").append(output.name).append(" value=").append(std::to_string(output.value));
        if (!output.mapped) {
            lines.append(" not-in-map\n");
            continue;
        }
        lines.append(" drives=");
        for (std::size_t i = 0; i < output.targets.size(); ++i)
            lines.append(i == 0 ? "" : ",").append(mame_target_text(output.targets[i]));
        lines.append("\n");
    }
    return lines;
}

class MameFollower final : public FrontEnd {
public:
    MameFollower(asio::io_context& loop, Hub& hub, const MameOptions& options, HubLog log)
        : loop_(loop), hub_(hub), options_(options), log_(std::move(log)),
          notes_(loop, log_, "", "more lines about MAME's connection and games not logged one by one", 10,
                 std::chrono::seconds(60)),
          resolver_(loop), socket_(loop),
          retry_timer_(loop), alive_(std::make_shared<int>(0))
    {
        const bool v6 = options_.host.find(':') != std::string::npos;
        address_ = options_.windows ? "windows"
                                    : (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
                                          std::to_string(options_.port);
    }

    void start()
    {
        if (options_.windows)
            hear_windows();
        else
            try_connect();
    }
    void stop() override;
    std::string query_lines() const override { return mame_query_lines(view()); }
    bool settled() const override { return !resolving_; }
    MameView view() const;

private:
    void hear_windows();
    void try_connect();
    void connect_to(const tcp::resolver::results_type& endpoints);
    void wait_and_retry();
    bool listener_trusted();
    void connected();
    void read_next();
    void lost(const asio::error_code& error);
    void take(const MameRecord& record);
    void start_game(const std::string& game);
    void end_game();
    void drive(const std::vector<MameTarget>& targets, bool on);
    void load_bindings();

    asio::io_context& loop_;
    Hub& hub_;
    MameOptions options_;
    HubLog log_;
    // What MAME, or whatever listens on its port, can make happen at will.
    LimitedLog notes_;
    std::string address_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    asio::steady_timer retry_timer_;
    std::array<char, READ_SIZE> buffer_{};
    MameRecordReader reader_;
    bool connecting_ = false;
    bool resolving_ = false;  // a lookup of the host's name is under way
    bool connected_ = false;
    std::chrono::steady_clock::time_point connected_at_{};
    std::chrono::milliseconds retry_pause_ = RETRY_PAUSE;
    bool waiting_said_ = false;
    // The listener last connected to was refused: said once until another is
    // followed or nothing listens.
    bool refused_said_ = false;
    bool stopped_ = false;

    std::string game_;  // empty when none runs
    MameBindings bindings_;
    // What the map did in the last game, shown until the next one starts.
    MameBindings shown_bindings_;
    // The signals the map drove in this game, by controller name (empty:
    // every controller): switched off when the game ends.
    std::map<std::string, OutputMask> driven_;
    // Every name MAME sent since the game started, with its last value.
    std::map<std::string, std::int64_t, std::less<>> seen_;

    // The map as last read, so that its faults are told once per edit.
    MameMapFile map_file_ = MameMapFile::read;
    bool map_read_once_ = false;
    std::string map_text_;
    MameMap map_;
    std::chrono::steady_clock::time_point map_read_at_{};
    std::pair<std::filesystem::file_time_type, std::uintmax_t> map_stamp_{};

    // Handlers run only while the follower is there.
    std::shared_ptr<int> alive_;

    // MAME's window messages: the client lives on the window's thread, which
    // goes before it.
    std::unique_ptr<MameWindowClient> window_client_;
    MameWindowThreadHolder window_thread_;
};

// The window's thread hands each record and each change of MAME to the loop.
void MameFollower::hear_windows()
{
    const std::weak_ptr<int> alive = alive_;
    window_client_ = std::make_unique<MameWindowClient>(
        [this, alive](const MameRecord& record) {
            asio::post(loop_, [this, alive, record] {
                if (alive.lock() && !stopped_)
                    take(record);
            });
        },
        [this, alive](bool attached) {
            asio::post(loop_, [this, alive, attached] {
                if (!alive.lock() || stopped_ || attached == connected_)
                    return;
                connected_ = attached;
                if (attached)
                    waiting_said_ = false;
                notes_.line(attached ? "following MAME's window messages" : "MAME's game is over");
                hub_.note_outside_change();
            });
        });
    std::string why;
    window_thread_ = start_mame_window_thread(*window_client_, why);
    if (!window_thread_) {
        log_("MAME is not followed: " + why);
        return;
    }
    notes_.line("waiting for MAME's window messages (MAME started with -output windows)");
}

void MameFollower::try_connect()
{
    if (stopped_)
        return;
    connecting_ = true;
    // A connection that hangs is given up, and tried again.
    retry_timer_.expires_after(CONNECT_TIMEOUT);
    retry_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (error || !alive.lock() || stopped_ || !connecting_)
            return;
        asio::error_code ignored;
        resolver_.cancel();
        socket_.close(ignored);
    });
    asio::error_code error;
    const auto address = asio::ip::make_address(options_.host, error);
    if (!error) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
        connect_to(tcp::resolver::results_type::create(endpoint, options_.host, std::to_string(options_.port)));
        return;
    }
    resolving_ = true;
    resolver_.async_resolve(options_.host, std::to_string(options_.port),
                            [this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& failed,
                                                                       const tcp::resolver::results_type& endpoints) {
                                if (!alive.lock())
                                    return;
                                resolving_ = false;
                                if (stopped_)
                                    return;
                                if (failed) {
                                    wait_and_retry();
                                    return;
                                }
                                connect_to(endpoints);
                            });
}

void MameFollower::connect_to(const tcp::resolver::results_type& endpoints)
{
    asio::async_connect(socket_, endpoints,
                        [this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error, const tcp::endpoint&) {
                            if (!alive.lock() || stopped_)
                                return;
                            if (error) {
                                // Nothing listens: MAME is not there, and
                                // is looked for at the usual pace.
                                retry_pause_ = RETRY_PAUSE;
                                refused_said_ = false;
                                wait_and_retry();
                                return;
                            }
                            if (!listener_trusted()) {
                                // Another user's program, while MAME is
                                // not there: MAME is looked for as before.
                                retry_pause_ = RETRY_PAUSE;
                                wait_and_retry();
                                return;
                            }
                            connected();
                        });
}

void MameFollower::wait_and_retry()
{
    connecting_ = false;
    asio::error_code ignored;
    socket_.close(ignored);
    if (!waiting_said_)
        notes_.line("waiting for MAME on " + address_ + " (started with -output network)");
    waiting_said_ = true;
    retry_timer_.cancel();
    retry_timer_.expires_after(retry_pause_);
    retry_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!error && alive.lock() && !stopped_)
            try_connect();
    });
}

// Any local user may listen on a port of this computer before MAME does,
// and what it sent would switch the user's outputs: on loopback, or on one
// of this computer's own addresses (the connection's two ends alike), only a
// listener of the user's own is followed, checked before a byte is read. A
// MAME on another computer is trusted, as the user named it.
bool MameFollower::listener_trusted()
{
    asio::error_code error;
    const tcp::endpoint listener = socket_.remote_endpoint(error);
    if (error)
        return false;  // gone already: looked for again
    const tcp::endpoint local = socket_.local_endpoint(error);
    if (!is_loopback(listener.address()) && (error || local.address() != listener.address()))
        return true;
    std::string why;
    if (loopback_listener_is_ours(listener, why))
        return true;
    if (!refused_said_)
        notes_.line("MAME: refused the listener on " + endpoint_text(listener) + ": " + why);
    refused_said_ = true;
    return false;
}

void MameFollower::connected()
{
    connecting_ = false;
    retry_timer_.cancel();
    connected_ = true;
    connected_at_ = std::chrono::steady_clock::now();
    waiting_said_ = false;
    refused_said_ = false;
    reader_ = MameRecordReader();
    probe_quiet_peer(socket_);
    notes_.line("connected to MAME on " + address_);
    hub_.note_outside_change();
    read_next();
}

void MameFollower::read_next()
{
    socket_.async_read_some(asio::buffer(buffer_), [this, alive = std::weak_ptr<int>(alive_)](
                                                       const asio::error_code& error, std::size_t length) {
        if (!alive.lock() || stopped_)
            return;
        if (error) {
            lost(error);
            return;
        }
        read_mame_records(reader_, std::string_view(buffer_.data(), length),
                          [this](const MameRecord& record) { take(record); });
        read_next();
    });
}

void MameFollower::lost(const asio::error_code& error)
{
    end_game();
    connected_ = false;
    notes_.line(error == asio::error::eof ? "MAME closed the connection"
                                          : "the connection to MAME broke: " + error.message());
    hub_.note_outside_change();
    retry_pause_ = std::chrono::steady_clock::now() - connected_at_ < SHORT_CONNECTION
                       ? std::min(retry_pause_ * 2, LAST_MAME_RETRY_PAUSE)
                       : RETRY_PAUSE;
    wait_and_retry();
}

void MameFollower::take(const MameRecord& record)
{
    switch (record.kind) {
    case MameRecordKind::game_started:
        start_game(record.name);
        return;
    case MameRecordKind::game_stopped:
        end_game();
        hub_.note_outside_change();
        return;
    case MameRecordKind::paused:
    case MameRecordKind::skipped:
        return;
    case MameRecordKind::output:
        break;
    }
    const auto seen = seen_.find(record.name);
    if (seen != seen_.end())
        seen->second = record.value;
    else if (seen_.size() < MAX_MAME_NAMES)
        seen_.emplace(record.name, record.value);
    const auto bound = bindings_.find(record.name);
    if (bound != bindings_.end())
        drive(bound->second, record.value != 0);  // the hub tells of the change
    else
        hub_.note_outside_change();
}

void MameFollower::start_game(const std::string& game)
{
    end_game();
    seen_.clear();
    shown_bindings_.clear();
    if (game != NO_GAME) {
        game_ = game;
        load_bindings();
        shown_bindings_ = bindings_;
        notes_.line("game started: " + text_excerpt(game_) + "; the map drives " + std::to_string(bindings_.size()) +
             " of its outputs");
    }
    hub_.note_outside_change();
}

// What the game drove goes off, but for a signal that a client set since.
void MameFollower::end_game()
{
    for (const auto& [controller, signals] : driven_) {
        Request request;
        request.kind = RequestKind::signals;
        request.may_be_kept = false;
        request.source = RequestSource::mame;
        request.withdraw = true;
        request.name = controller;
        request.chosen = signals;
        request.values = 0;
        hub_.answer(request);
    }
    driven_.clear();
    bindings_.clear();
    if (!game_.empty())
        notes_.line("game ended: " + text_excerpt(game_));
    game_.clear();
}

// One request per controller named, with every signal the output drives
// there.
void MameFollower::drive(const std::vector<MameTarget>& targets, bool on)
{
    std::map<std::string, OutputMask> chosen;
    for (const MameTarget& target : targets)
        chosen[target.controller] |= target_bits(target);
    for (const auto& [controller, signals] : chosen) {
        Request request;
        request.kind = RequestKind::signals;
        request.may_be_kept = false;
        request.source = RequestSource::mame;
        request.name = controller;
        request.chosen = signals;
        request.values = on ? signals : 0;
        driven_[controller] |= signals;
        hub_.answer(request);
    }
}

// The map, read afresh at each game's start: an edit takes effect with the
// next game, and its faults are told once.
void MameFollower::load_bindings()
{
    bindings_.clear();
    if (options_.map_path.empty()) {
        if (!map_read_once_)
            log_("no MAME map: the system does not say where this executable is; give one with --mame-map");
        map_read_once_ = true;
        return;
    }
    // Read when the file's time or size changed, or a while after the last
    // reading (a time may not change for an edit on some file systems).
    const auto now = std::chrono::steady_clock::now();
    std::error_code unknown;
    const std::filesystem::path path(options_.map_path);
    const auto stamp = std::make_pair(std::filesystem::last_write_time(path, unknown),
                                      std::filesystem::file_size(path, unknown));
    if (!map_read_once_ || stamp != map_stamp_ || now - map_read_at_ >= MAP_READ_PAUSE) {
        map_read_at_ = now;
        map_stamp_ = stamp;
        std::string text;
        const MameMapFile file = read_mame_map_file(options_.map_path, text);
        const bool changed = !map_read_once_ || file != map_file_ || text != map_text_;
        map_read_once_ = true;
        map_file_ = file;
        map_text_ = text;
        if (changed && file != MameMapFile::read)
            log_("no MAME map in " + display_path(options_.map_path) +
                 (file == MameMapFile::missing ? ": there is no such file, so MAME's outputs drive nothing"
                                               : ": the file is larger than 1 MiB, so MAME's outputs drive nothing"));
        if (changed && file == MameMapFile::read) {
            log_("MAME map: " + display_path(options_.map_path));
            FaultLogger faults(log_);
            read_mame_map(text, map_, &faults);
        }
        if (file != MameMapFile::read)
            map_ = MameMap();
    }
    bindings_ = mame_bindings_for(map_, game_);
}

void MameFollower::stop()
{
    if (stopped_)
        return;
    // No record comes from the window's thread past this.
    window_thread_.reset();
    end_game();
    stopped_ = true;
    connected_ = false;
    asio::error_code ignored;
    retry_timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
}

MameView MameFollower::view() const
{
    MameView view;
    view.address = address_;
    view.connected = connected_;
    view.game = game_;
    for (const auto& [name, value] : seen_) {
        MameOutputView output;
        output.name = name;
        output.value = value;
        const auto bound = shown_bindings_.find(name);
        output.mapped = bound != shown_bindings_.end();
        if (output.mapped)
            output.targets = bound->second;
        view.outputs.push_back(std::move(output));
    }
    return view;
}

bool start_mame_follower(asio::io_context& loop, Hub& hub, const MameOptions& options, HubLog log,
                         FrontEndHolder& follower, std::string& /*error*/)
{
    auto made = std::make_unique<MameFollower>(loop, hub, options, std::move(log));
    made->start();
    follower = std::move(made);
    return true;
}

bool mame_view(const FrontEnd& front_end, MameView& view)
{
    const auto* follower = dynamic_cast<const MameFollower*>(&front_end);
    if (follower == nullptr)
        return false;
    view = follower->view();
    return true;
}
