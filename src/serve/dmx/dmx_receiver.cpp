#include "serve/dmx/dmx_receiver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include "host/display.h"
#include "host/network_interfaces.h"
#include "serve/limited_log.h"
#include "serve/core/request.h"
#include "serve/text_excerpt.h"

namespace {

using asio::ip::udp;

// Larger than any datagram of either protocol: a longer one is read cut, and
// refused as longer than its slots.
constexpr std::size_t DATAGRAM_SIZE = 2048;
// A show at 44 frames a second from several sources must not be dropped by
// the system while the loop waits on a slow controller.
constexpr int RECEIVE_BUFFER_SIZE = 1024 * 1024;
// While sources are heard, they are looked at this often for one gone
// silent: a show that stops is let go of within 2.5 s and this.
constexpr auto SILENCE_CHECK = std::chrono::milliseconds(50);
// The interfaces are listed again this often, so that one that comes up
// later is joined too.
constexpr auto INTERFACE_CHECK = std::chrono::seconds(5);
// The map is looked at for a change at most this often.
constexpr auto MAP_CHECK = std::chrono::seconds(1);
// A relay is on from this level.
constexpr int ON_LEVEL = 128;
// A datagram that comes again from its sender on another socket this soon
// is one datagram given to two sockets.
constexpr auto COPY_WINDOW = std::chrono::milliseconds(10);

std::string endpoint_text(const udp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::string port_text(const udp::endpoint& endpoint)
{
    return "UDP port " + std::to_string(endpoint.port()) + " on " + endpoint.address().to_string();
}

class FaultLogger : public DmxMapObserver {
public:
    explicit FaultLogger(const HubLog& log) : log_(log) {}
    void fault(UserLineNumber line, DmxMapFault fault, std::string_view text) override
    {
        log_("DMX map " + user_line_fault_text(line, dmx_map_fault_text(fault), text) + " (ignored)");
    }

private:
    const HubLog& log_;
};

struct Sent {
    OutputMask chosen = 0;
    OutputMask values = 0;
};

} // namespace

bool dmx_wanted(const DmxOptions& options)
{
    return options.sacn_universe != 0 || options.artnet_port_address >= 0;
}

std::string dmx_query_lines(const DmxView& view)
{
    std::string lines = "dmx";
    if (view.sacn_universe != 0)
        lines.append(" sacn=").append(std::to_string(view.sacn_universe));
    if (view.artnet_port_address >= 0)
        lines.append(" artnet=").append(artnet_port_address_text(view.artnet_port_address));
    lines.append(" on=").append(view.listen).append(" frames=").append(std::to_string(view.frames));
    lines.append(" dropped=").append(std::to_string(view.dropped)).append("\n");
    for (const DmxSourceView& source : view.sources) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", source.frames_per_second);
        lines.append("dmx-source ").append(source.protocol).append(" from=").append(source.address);
        if (source.protocol == "sacn")
            lines.append(" name=\"").append(text_excerpt(source.name)).append("\"");
        lines.append(" priority=").append(std::to_string(source.priority)).append(" fps=").append(rate);
        lines.append(" heard=").append(std::to_string(source.heard_ms_ago)).append("ms\n");
    }
    for (const DmxSlotsView& slots : view.slots) {
        lines.append("dmx-slots ").append(slots.controller).append(" ").append(std::to_string(slots.first));
        lines.append("-").append(std::to_string(slots.first + slots.count - 1)).append(" levels=");
        for (std::size_t i = 0; i < slots.levels.size(); ++i)
            lines.append(i == 0 ? "" : ",").append(std::to_string(slots.levels[i]));
        lines.append("\n");
    }
    return lines;
}

class DmxReceiver final : public FrontEnd {
public:
    DmxReceiver(asio::io_context& loop, Hub& hub, const DmxOptions& options, HubLog log)
        : loop_(loop), hub_(hub), options_(options), log_(std::move(log)),
          bad_log_(loop, log_, "DMX: ", "more datagrams dropped", 5, std::chrono::seconds(60)),
          source_log_(loop, log_, "DMX: ", "more sources came or went", 20, std::chrono::seconds(60)),
          sacn_(loop), sacn_group_socket_(loop), artnet_(loop), artnet_broadcast_socket_(loop),
          artnet_limited_socket_(loop), silence_timer_(loop), interface_timer_(loop)
    {
        change_notice_ = hub_.on_change([this](const ChangeNotice& notice) {
            if (notice.kind == ChangeKind::controllers)
                targets_stale_ = true;
        });
    }
    ~DmxReceiver() override { hub_.drop_change_notice(change_notice_); }
    DmxReceiver(const DmxReceiver&) = delete;
    DmxReceiver& operator=(const DmxReceiver&) = delete;

    bool open(std::string& error);
    void stop() override;
    std::string query_lines() const override { return dmx_query_lines(view()); }
    DmxView view() const;

private:
    struct Port {
        udp::socket* socket = nullptr;
        DmxProtocol protocol = DmxProtocol::sacn;
        std::array<std::uint8_t, DATAGRAM_SIZE> buffer{};
        udp::endpoint sender;
        // Bound to one of this computer's own addresses (unspecified: to the
        // wildcard, a group or a broadcast address), with the other sockets
        // there when it was bound, and whether a later one took its unicast.
        asio::ip::address_v4 own_address;
        std::vector<std::uint64_t> sharing;
        bool taken = false;
        // Its own socket where it follows an address that may go.
        std::unique_ptr<udp::socket> own_socket;
        // Limited broadcasts from every interface, of which only those that
        // came in on the interface of --dmx-listen are taken.
        bool arrival_checked = false;
    };

    Port& add_port(udp::socket& socket, DmxProtocol protocol);
    bool bind(udp::socket& socket, const udp::endpoint& endpoint, std::string& error);
    bool bind_own(udp::socket& socket, DmxProtocol protocol, const udp::endpoint& endpoint, std::string& error);
    void look_at_interfaces();
    void join_interfaces();
    void follow_own_addresses();
    void check_taken();
    void receive(Port& port);
    void receive_checked(Port& port);
    void take(Port& port, std::size_t size);
    void drop(const std::string& why);
    struct Target {
        std::string name;
        std::string path;
    };
    const std::vector<Target>& targets();
    void apply();
    void let_go();
    void watch_silence();
    void check_map();

    asio::io_context& loop_;
    Hub& hub_;
    DmxOptions options_;
    asio::ip::address_v4 listen_;
    HubLog log_;
    LimitedLog bad_log_;
    LimitedLog source_log_;
    udp::socket sacn_;
    // Linux: the group on the one interface given (see network_interfaces.h).
    udp::socket sacn_group_socket_;
    udp::socket artnet_;
    // With --dmx-listen on a LAN address where the system needs it: the
    // interface's Art-Net broadcasts, which senders use most.
    udp::socket artnet_broadcast_socket_;
    // Linux, with --dmx-listen on a LAN address: Art-Net's limited
    // broadcasts (to 255.255.255.255), of the interface with `listen_index_`.
    udp::socket artnet_limited_socket_;
    unsigned listen_index_ = 0;
    std::vector<std::unique_ptr<Port>> ports_;
    // Ports of addresses that went, kept until the next look at the
    // interfaces (seconds later): their buffers may still be in the system's
    // hands, and their cancelled receives still to run, until then.
    std::vector<std::unique_ptr<Port>> retired_;
    // This computer's addresses that could not be bound, told once.
    std::vector<udp::endpoint> refused_;
    std::vector<asio::ip::address_v4> joined_;
    asio::steady_timer silence_timer_;
    asio::steady_timer interface_timer_;
    bool watching_ = false;
    bool stopped_ = false;

    DmxSources sources_;
    std::array<std::uint8_t, DMX_SLOTS> levels_{};
    // What each controller was last sent, and every signal DMX drove since
    // its sources came, by controller name.
    std::map<std::string, Sent> sent_;
    std::map<std::string, OutputMask> driven_;
    std::uint64_t frames_ = 0;
    std::uint64_t dropped_ = 0;
    // The last datagram read: Windows gives a broadcast both to the socket on
    // the wildcard and to the one on the interface's address.
    const Port* last_port_ = nullptr;
    udp::endpoint last_sender_;
    std::vector<std::uint8_t> last_datagram_;
    DmxClock::time_point last_read_{};

    DmxMap map_ = default_dmx_map();
    bool map_read_once_ = false;
    DmxMapFile map_file_ = DmxMapFile::missing;
    std::string map_text_;
    DmxClock::time_point map_checked_{};
    std::pair<std::filesystem::file_time_type, std::uintmax_t> map_stamp_{};

    // The controllers' names and paths, looked at again only when the hub
    // tells of a change among the controllers, not for each frame.
    std::vector<Target> targets_;
    bool targets_stale_ = true;
    int change_notice_ = 0;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

DmxReceiver::Port& DmxReceiver::add_port(udp::socket& socket, DmxProtocol protocol)
{
    ports_.push_back(std::make_unique<Port>());
    ports_.back()->socket = &socket;
    ports_.back()->protocol = protocol;
    return *ports_.back();
}

bool DmxReceiver::bind(udp::socket& socket, const udp::endpoint& endpoint, std::string& error)
{
    asio::error_code failed;
    socket.open(udp::v4(), failed);
    // Shared with a show program or OLA on this computer.
    if (!failed)
        socket.set_option(asio::socket_base::reuse_address(true), failed);
    if (!failed)
        socket.bind(endpoint, failed);
    if (failed) {
        error = "DMX cannot listen on " + endpoint_text(endpoint) + ": " + failed.message();
        return false;
    }
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_SIZE), ignored);
    return true;
}

// A socket on one of this computer's own addresses takes the unicast to it
// even from a program that binds the port on the wildcard address later.
bool DmxReceiver::bind_own(udp::socket& socket, DmxProtocol protocol, const udp::endpoint& endpoint,
                           std::string& error)
{
    asio::error_code failed;
    socket.open(udp::v4(), failed);
    const OwnAddressBind bound = failed ? OwnAddressBind::failed : bind_own_address(socket, endpoint, failed);
    if (bound == OwnAddressBind::failed) {
        error = failed == asio::error::address_in_use
                    ? "DMX: another program holds " + port_text(endpoint) + ": unicast to " +
                          endpoint.address().to_string() + " cannot reach this server (" + failed.message() + ")"
                    : "DMX cannot listen on " + endpoint_text(endpoint) + ": " + failed.message();
        asio::error_code ignored;
        socket.close(ignored);
        return false;
    }
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_SIZE), ignored);
    Port& port = add_port(socket, protocol);
    port.own_address = endpoint.address().to_v4();
    port.sharing = udp_sockets_sharing(socket);
    // Shared where an exclusive bind was refused: told of only where another
    // program is on the address, since the server's own socket on the
    // wildcard may be what refused it.
    if (bound == OwnAddressBind::shared && !port.sharing.empty())
        log_("DMX: another program holds " + port_text(endpoint) + " too: unicast to " +
             endpoint.address().to_string() + " may go to it, not here");
    return true;
}

bool DmxReceiver::open(std::string& error)
{
    check_map();
    asio::error_code failed;
    listen_ =
        options_.listen.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(options_.listen, failed);
    if (failed) {
        error = "DMX: not an IPv4 address: " + options_.listen;
        return false;
    }
    const asio::ip::address_v4 listen = listen_;
    if (options_.sacn_universe != 0) {
        // On every interface: the wildcard for multicast and broadcast, and
        // each own address for its unicast (follow_own_addresses).
        if (listen.is_unspecified()) {
            if (!bind(sacn_, udp::endpoint(listen, SACN_PORT), error))
                return false;
            add_port(sacn_, DmxProtocol::sacn);
        } else if (!bind_own(sacn_, DmxProtocol::sacn, udp::endpoint(listen, SACN_PORT), error)) {
            return false;
        }
        const auto group = asio::ip::make_address_v4(sacn_group_address(options_.sacn_universe));
        if (!listen.is_unspecified() && !listen.is_loopback()) {
            const asio::ip::address_v4 where = multicast_bind_address(group, listen);
            udp::socket& socket = where == listen ? sacn_ : sacn_group_socket_;
            if (where != listen) {
                if (!bind(sacn_group_socket_, udp::endpoint(where, SACN_PORT), error))
                    return false;
                take_own_groups_only(sacn_group_socket_);
                add_port(sacn_group_socket_, DmxProtocol::sacn);
            }
            socket.set_option(asio::ip::multicast::join_group(group, listen), failed);
            if (failed)
                log_("DMX: cannot join " + group.to_string() + " on " + listen.to_string() + ": " + failed.message());
        }
    }
    if (options_.artnet_port_address >= 0) {
        if (listen.is_unspecified()) {
            if (!bind(artnet_, udp::endpoint(listen, ARTNET_PORT), error))
                return false;
            add_port(artnet_, DmxProtocol::artnet);
        } else if (!bind_own(artnet_, DmxProtocol::artnet, udp::endpoint(listen, ARTNET_PORT), error)) {
            return false;
        }
        if (!listen.is_unspecified() && !listen.is_loopback()) {
            const asio::ip::address_v4 broadcast = broadcast_bind_address(listen);
            if (broadcast != listen) {
                if (!bind(artnet_broadcast_socket_, udp::endpoint(broadcast, ARTNET_PORT), error))
                    return false;
                add_port(artnet_broadcast_socket_, DmxProtocol::artnet);
            }
            // Many senders broadcast to 255.255.255.255 rather than to the
            // network's broadcast address.
            const asio::ip::address_v4 limited = limited_broadcast_bind_address(listen);
            if (limited != listen) {
                if (!bind(artnet_limited_socket_, udp::endpoint(limited, ARTNET_PORT), error))
                    return false;
                tell_arrival_interface(artnet_limited_socket_);
                add_port(artnet_limited_socket_, DmxProtocol::artnet).arrival_checked = true;
            }
        }
    }
    std::string what;
    if (options_.sacn_universe != 0)
        what = "sACN universe " + std::to_string(options_.sacn_universe);
    if (options_.artnet_port_address >= 0)
        what += (what.empty() ? "" : " and ") + std::string("Art-Net port address ") +
                artnet_port_address_text(options_.artnet_port_address);
    log_("DMX: taking " + what + " on " + (listen.is_unspecified() ? "every interface" : listen.to_string()));
    if (!listen.is_loopback())
        log_("WARNING: DMX is taken from " +
             (listen.is_unspecified() ? std::string("every network this computer is on")
                                      : "the network of " + listen.to_string()) +
             ": anyone there can switch the outputs (--dmx-listen 127.0.0.1 for programs on this computer only)");
    for (auto& port : ports_)
        receive(*port);
    look_at_interfaces();
    return true;
}

// This computer's interfaces and addresses, looked at again every few
// seconds: they come and go (a replugged adapter, a network that returns).
void DmxReceiver::look_at_interfaces()
{
    if (stopped_)
        return;
    if (options_.sacn_universe != 0 && listen_.is_unspecified())
        join_interfaces();
    if (listen_.is_unspecified())
        follow_own_addresses();
    if (artnet_limited_socket_.is_open())
        listen_index_ = interface_index(listen_);
    check_taken();
    interface_timer_.expires_after(INTERFACE_CHECK);
    interface_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!error && alive.lock())
            look_at_interfaces();
    });
}

// Every interface up joins the universe's group; one that comes up later, or
// comes back (a replugged adapter, a network that returns: the system drops
// its memberships), is joined at the next look.
void DmxReceiver::join_interfaces()
{
    const auto group = asio::ip::make_address_v4(sacn_group_address(options_.sacn_universe));
    std::vector<asio::ip::address_v4> interfaces = ipv4_interface_addresses();
    if (interfaces.empty() && joined_.empty())
        interfaces.push_back(asio::ip::address_v4::any());  // the system's choice
    joined_.erase(std::remove_if(joined_.begin(), joined_.end(),
                                 [&](const asio::ip::address_v4& joined) {
                                     return !joined.is_unspecified() &&
                                            std::find(interfaces.begin(), interfaces.end(), joined) == interfaces.end();
                                 }),
                  joined_.end());
    for (const asio::ip::address_v4& local_address : interfaces) {
        if (std::find(joined_.begin(), joined_.end(), local_address) != joined_.end())
            continue;
        asio::error_code failed;
        sacn_.set_option(asio::ip::multicast::join_group(group, local_address), failed);
        if (failed && failed != asio::error::address_in_use) {  // in use: still a member
            source_log_.line("cannot join " + group.to_string() + " on " + local_address.to_string() + ": " +
                             failed.message());
            continue;
        }
        joined_.push_back(local_address);
    }
}

// Each of this computer's addresses, loopback's too, gets a socket per port
// for its unicast; the socket of an address that went is closed.
void DmxReceiver::follow_own_addresses()
{
    // The ports retired at the last look are gone: the receive their close
    // cancelled has run since (it was queued before this timer's wait).
    retired_.clear();
    std::vector<asio::ip::address_v4> addresses = ipv4_interface_addresses();
    addresses.push_back(asio::ip::address_v4::loopback());
    for (auto& port : ports_) {
        if (port->own_socket != nullptr &&
            std::find(addresses.begin(), addresses.end(), port->own_address) == addresses.end()) {
            asio::error_code ignored;
            port->own_socket->close(ignored);
            retired_.push_back(std::move(port));
        }
    }
    ports_.erase(std::remove(ports_.begin(), ports_.end(), nullptr), ports_.end());
    refused_.erase(std::remove_if(refused_.begin(), refused_.end(),
                                  [&](const udp::endpoint& refused) {
                                      return std::find(addresses.begin(), addresses.end(),
                                                       refused.address().to_v4()) == addresses.end();
                                  }),
                   refused_.end());
    std::vector<std::pair<unsigned short, DmxProtocol>> wanted;
    if (options_.sacn_universe != 0)
        wanted.emplace_back(SACN_PORT, DmxProtocol::sacn);
    if (options_.artnet_port_address >= 0)
        wanted.emplace_back(ARTNET_PORT, DmxProtocol::artnet);
    for (const asio::ip::address_v4& address : addresses) {
        for (const auto& [number, wanted_protocol] : wanted) {
            // A name of its own for the lambda: clang 14 takes no structured
            // binding into one.
            const DmxProtocol protocol = wanted_protocol;
            const udp::endpoint endpoint(address, number);
            const bool bound = std::any_of(ports_.begin(), ports_.end(), [&](const std::unique_ptr<Port>& port) {
                return port->own_socket != nullptr && port->own_address == address && port->protocol == protocol;
            });
            if (bound)
                continue;
            auto socket = std::make_unique<udp::socket>(loop_);
            std::string error;
            if (!bind_own(*socket, protocol, endpoint, error)) {
                if (std::find(refused_.begin(), refused_.end(), endpoint) == refused_.end()) {
                    log_(error);
                    refused_.push_back(endpoint);
                }
                continue;
            }
            refused_.erase(std::remove(refused_.begin(), refused_.end(), endpoint), refused_.end());
            ports_.back()->own_socket = std::move(socket);
            receive(*ports_.back());
        }
    }
}

// Linux gives an address's unicast to the socket bound to it last: a program
// that binds this computer's address after the server takes it, and is told
// of once.
void DmxReceiver::check_taken()
{
    for (const auto& port : ports_) {
        if (port->own_address.is_unspecified())
            continue;
        bool taken = false;
        for (const std::uint64_t other : udp_sockets_sharing(*port->socket))
            taken = taken || std::find(port->sharing.begin(), port->sharing.end(), other) == port->sharing.end();
        if (taken && !port->taken) {
            const unsigned short number = port->protocol == DmxProtocol::sacn ? SACN_PORT : ARTNET_PORT;
            const udp::endpoint endpoint(port->own_address, number);
            log_("DMX: another program bound " + port_text(endpoint) + " after this server: unicast to " +
                 port->own_address.to_string() + " goes to it, not here");
        }
        port->taken = taken;
    }
}

void DmxReceiver::receive(Port& port)
{
    if (port.arrival_checked) {
        receive_checked(port);
        return;
    }
    port.socket->async_receive_from(
        asio::buffer(port.buffer), port.sender,
        [this, &port, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error, std::size_t size) {
            // A socket closed with its address may have had a datagram.
            if (!alive.lock() || stopped_ || error == asio::error::operation_aborted || !port.socket->is_open())
                return;
            if (error == asio::error::message_size)
                drop("a datagram longer than any frame from " + endpoint_text(port.sender));
            else if (!error)
                take(port, size);
            // Other errors (an ICMP notice from an earlier send on Windows)
            // end nothing: the next datagram is read.
            receive(port);
        });
}

void DmxReceiver::receive_checked(Port& port)
{
    port.socket->async_wait(udp::socket::wait_read, [this, &port, alive = std::weak_ptr<int>(alive_)](
                                                        const asio::error_code& error) {
        if (!alive.lock() || stopped_ || error == asio::error::operation_aborted || !port.socket->is_open())
            return;
        asio::error_code failed;
        unsigned arrival = 0;
        const std::size_t size =
            receive_with_interface(*port.socket, port.buffer.data(), port.buffer.size(), port.sender, arrival, failed);
        // Another interface's limited broadcast is not this one's.
        const bool here = listen_index_ != 0 && arrival == listen_index_;
        if (here && failed == asio::error::message_size)
            drop("a datagram longer than any frame from " + endpoint_text(port.sender));
        else if (here && !failed)
            take(port, size);
        receive_checked(port);
    });
}

void DmxReceiver::drop(const std::string& why)
{
    ++dropped_;
    bad_log_.line("dropped " + why);
}

void DmxReceiver::take(Port& port, std::size_t size)
{
    const auto read = DmxClock::now();
    const auto end = port.buffer.begin() + static_cast<std::ptrdiff_t>(size);
    if (&port != last_port_ && port.sender == last_sender_ && read - last_read_ < COPY_WINDOW &&
        std::equal(port.buffer.begin(), end, last_datagram_.begin(), last_datagram_.end()))
        return;
    last_port_ = &port;
    last_sender_ = port.sender;
    last_datagram_.assign(port.buffer.begin(), end);
    last_read_ = read;
    const DmxPacket packet = read_dmx_packet(port.protocol, port.buffer.data(), size);
    const std::string from = endpoint_text(port.sender);
    const char* protocol = port.protocol == DmxProtocol::sacn ? "sACN" : "Art-Net";
    if (packet.kind == DmxPacketKind::ignored)
        return;
    if (packet.kind == DmxPacketKind::unused) {
        // A sender's preview or another start code: counted, not logged.
        ++dropped_;
        return;
    }
    if (packet.kind == DmxPacketKind::bad) {
        drop(std::string(protocol) + " datagram from " + from + ": " + dmx_fault_text(packet.fault));
        return;
    }
    const int universe = port.protocol == DmxProtocol::sacn ? options_.sacn_universe : options_.artnet_port_address;
    if (packet.universe != universe) {
        // Another universe's group, joined by another program on this
        // computer, reaches every socket on the port: counted, not logged.
        ++dropped_;
        return;
    }
    const auto now = DmxClock::now();
    switch (take_dmx_frame(sources_, port.protocol, packet, from, now)) {
    case DmxTaken::out_of_sequence:
        ++dropped_;
        return;
    case DmxTaken::too_many:
        drop(std::string(protocol) + " frame from " + from + ": more than " + std::to_string(MAX_DMX_SOURCES) +
             " sources");
        return;
    case DmxTaken::new_source:
        source_log_.line("source came: " + dmx_source_text(sources_.back()) + ", priority " +
                         std::to_string(packet.priority));
        watch_silence();
        break;
    case DmxTaken::terminated:
        source_log_.line(std::string("source ended its stream: ") + protocol + " from " + from);
        if (sources_.empty()) {
            let_go();
            return;
        }
        break;
    case DmxTaken::frame:
        break;
    }
    ++frames_;
    apply();
}

const std::vector<DmxReceiver::Target>& DmxReceiver::targets()
{
    if (targets_stale_) {
        targets_stale_ = false;
        targets_.clear();
        for (const ControllerView& controller : hub_.controllers())
            targets_.push_back(Target{controller.name, controller.path});
    }
    return targets_;
}

// The merged levels through the map: for each controller, the mapped signals
// that changed since it was last sent, in one request.
void DmxReceiver::apply()
{
    check_map();
    merge_dmx_sources(sources_, levels_);
    // The requests below tell of changes in what the controllers should
    // show, which leave this list as it is.
    for (const Target& controller : targets()) {
        const DmxMapEntry* entry = dmx_entry_for(map_, controller.name, controller.path);
        if (entry == nullptr)
            continue;
        Sent now;
        for (int i = 0; i < entry->count; ++i) {
            const OutputMask bit = dmx_slot_signal(i);
            now.chosen |= bit;
            if (levels_[static_cast<std::size_t>(entry->first - 1 + i)] >= ON_LEVEL)
                now.values |= bit;
        }
        const auto before = sent_.find(controller.name);
        OutputMask changed = now.chosen;
        if (before != sent_.end())
            changed = (now.chosen & ~before->second.chosen) | ((now.values ^ before->second.values) & now.chosen);
        sent_[controller.name] = now;
        if (changed == 0)
            continue;
        driven_[controller.name] |= now.chosen;
        Request request;
        request.kind = RequestKind::signals;
        request.may_be_kept = false;
        request.source = RequestSource::dmx;
        request.name = controller.name;
        request.chosen = changed;
        request.values = now.values & changed;
        hub_.answer(request);
    }
}

// The last source went: what DMX drove goes off, or stays as it is. A
// signal that a client set since keeps what the client set.
void DmxReceiver::let_go()
{
    if (options_.loss == DmxLoss::off) {
        for (const auto& [controller, signals] : driven_) {
            Request request;
            request.kind = RequestKind::signals;
            request.may_be_kept = false;
            request.source = RequestSource::dmx;
            request.withdraw = true;
            request.name = controller;
            request.chosen = signals;
            request.values = 0;
            hub_.answer(request);
        }
    }
    if (!driven_.empty())
        source_log_.line(options_.loss == DmxLoss::off ? "no source left: what DMX drove is off"
                                                       : "no source left: what DMX drove is held");
    driven_.clear();
    sent_.clear();
    levels_.fill(0);
    hub_.note_outside_change();
}

void DmxReceiver::watch_silence()
{
    if (watching_ || stopped_)
        return;
    watching_ = true;
    silence_timer_.expires_after(SILENCE_CHECK);
    silence_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (error || !alive.lock() || stopped_)
            return;
        watching_ = false;
        const DmxSources gone = drop_silent_dmx_sources(sources_, DmxClock::now());
        for (const DmxSource& source : gone)
            source_log_.line("source went silent: " + dmx_source_text(source));
        if (!gone.empty()) {
            if (sources_.empty())
                let_go();
            else
                apply();
        }
        if (!sources_.empty())
            watch_silence();
    });
}

// The map, read again when its time or size changed or a while after the
// last reading; its faults are told once per edit.
void DmxReceiver::check_map()
{
    const auto now = DmxClock::now();
    if (map_read_once_ && now - map_checked_ < MAP_CHECK)
        return;
    map_checked_ = now;
    if (options_.map_path.empty()) {
        if (!map_read_once_)
            log_("no DMX map: the system does not say where this executable is; every controller takes slots 1 "
                 "to 64 (give one with --dmx-map)");
        map_read_once_ = true;
        return;
    }
    std::error_code unknown;
    const std::filesystem::path path(options_.map_path);
    const auto stamp = std::make_pair(std::filesystem::last_write_time(path, unknown),
                                      std::filesystem::file_size(path, unknown));
    if (map_read_once_ && stamp == map_stamp_)
        return;
    map_stamp_ = stamp;
    std::string text;
    const DmxMapFile file = read_dmx_map_file(options_.map_path, text);
    if (map_read_once_ && file == map_file_ && text == map_text_)
        return;
    map_read_once_ = true;
    map_file_ = file;
    map_text_ = text;
    sent_.clear();  // every mapped signal is sent afresh
    if (file == DmxMapFile::read) {
        log_("DMX map: " + display_path(options_.map_path));
        FaultLogger faults(log_);
        read_dmx_map(text, map_, &faults);
        return;
    }
    map_ = file == DmxMapFile::missing ? default_dmx_map() : DmxMap();
    log_("no DMX map in " + display_path(options_.map_path) +
         (file == DmxMapFile::missing ? ": there is no such file, so every controller takes slots 1 to 64"
                                      : ": the file is larger than 1 MiB, so DMX drives nothing"));
}

void DmxReceiver::stop()
{
    if (stopped_)
        return;
    if (!sources_.empty())
        let_go();
    stopped_ = true;
    asio::error_code ignored;
    sacn_.close(ignored);
    sacn_group_socket_.close(ignored);
    artnet_.close(ignored);
    artnet_broadcast_socket_.close(ignored);
    artnet_limited_socket_.close(ignored);
    for (const auto& port : ports_)
        if (port->own_socket != nullptr)
            port->own_socket->close(ignored);
    silence_timer_.cancel();
    interface_timer_.cancel();
    bad_log_.finish();
    source_log_.finish();
}

DmxView DmxReceiver::view() const
{
    DmxView view;
    view.sacn_universe = options_.sacn_universe;
    view.artnet_port_address = options_.artnet_port_address;
    view.listen = options_.listen.empty() ? "every-interface" : options_.listen;
    view.frames = frames_;
    view.dropped = dropped_;
    const auto now = DmxClock::now();
    for (const DmxSource& source : sources_) {
        DmxSourceView shown;
        shown.protocol = source.protocol == DmxProtocol::sacn ? "sacn" : "artnet";
        shown.name = source.name;
        shown.address = source.address;
        shown.priority = source.priority;
        shown.frames_per_second = source.frames_per_second;
        shown.heard_ms_ago =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - source.last_heard).count();
        view.sources.push_back(std::move(shown));
    }
    for (const ControllerView& controller : hub_.controllers()) {
        const DmxMapEntry* entry = dmx_entry_for(map_, controller.name, controller.path);
        if (entry == nullptr)
            continue;
        DmxSlotsView slots;
        slots.controller = controller.name;
        slots.first = entry->first;
        slots.count = entry->count;
        for (int i = 0; i < entry->count; ++i)
            slots.levels.push_back(levels_[static_cast<std::size_t>(entry->first - 1 + i)]);
        view.slots.push_back(std::move(slots));
    }
    return view;
}

bool start_dmx_receiver(asio::io_context& loop, Hub& hub, const DmxOptions& options, HubLog log,
                        FrontEndHolder& receiver, std::string& error)
{
    auto made = std::make_unique<DmxReceiver>(loop, hub, options, std::move(log));
    if (!made->open(error))
        return false;
    receiver = std::move(made);
    return true;
}

bool dmx_view(const FrontEnd& front_end, DmxView& view)
{
    const auto* receiver = dynamic_cast<const DmxReceiver*>(&front_end);
    if (receiver == nullptr)
        return false;
    view = receiver->view();
    return true;
}
