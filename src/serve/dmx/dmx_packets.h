// The two ways light-show programs send DMX over a network, read from one
// UDP datagram each: E1.31 (sACN, port 5568) and Art-Net's ArtDmx (port
// 6454). Pure functions: the receiver on the loop, the fuzz targets and the
// tests all read datagrams through these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr unsigned short SACN_PORT = 5568;
constexpr unsigned short ARTNET_PORT = 6454;
constexpr int DMX_SLOTS = 512;
constexpr int LAST_SACN_UNIVERSE = 63999;
constexpr int LAST_ARTNET_PORT_ADDRESS = 32767;
// sACN's priority when a sender gives none, and Art-Net's always.
constexpr int DMX_DEFAULT_PRIORITY = 100;
constexpr int DMX_LAST_PRIORITY = 200;

enum class DmxProtocol { sacn, artnet };

enum class DmxPacketKind {
    levels,   // a frame of levels for `universe`
    ignored,  // well formed, but no data: another Art-Net opcode (ArtPoll),
              // sACN's sync or discovery
    unused,   // well formed data a receiver of levels leaves: sACN's preview
              // data, a start code other than 0
    bad,      // anything else; `fault` says why
};

enum class DmxFault {
    none,
    short_packet,   // fewer bytes than its headers need
    long_packet,    // more bytes than its slot count says
    identifier,     // not "ASC-E1.17" / "Art-Net"
    vector,         // an sACN layer's vector or header bytes wrong
    length,         // a layer's length disagrees with the datagram's
    version,        // Art-Net's protocol older than 14
    universe,       // sACN universe 0 or above 63999
    priority,       // sACN priority above 200
    slot_count,     // more than 512 slots, or Art-Net's length odd or 0
};

const char* dmx_fault_text(DmxFault fault);

struct DmxPacket {
    DmxPacketKind kind = DmxPacketKind::bad;
    DmxFault fault = DmxFault::none;
    // sACN: the sender's CID as 32 hex digits; Art-Net: empty (the sender
    // is known by its address).
    std::string cid;
    std::string source_name;     // sACN only, up to its first 0
    int priority = DMX_DEFAULT_PRIORITY;
    std::uint8_t sequence = 0;   // Art-Net: 0 when the sender numbers none
    bool terminated = false;     // sACN: the stream ends with this packet
    int universe = 0;            // sACN universe, or Art-Net port address
    int slot_count = 0;
    std::array<std::uint8_t, DMX_SLOTS> slots{};
};

// One datagram of `size` bytes as received on the protocol's port.
DmxPacket read_dmx_packet(DmxProtocol protocol, const std::uint8_t* data, std::size_t size);

// "5" or "0:0:5" (NET 0-127, SUBNET 0-15, UNIVERSE 0-15) to a port address
// 0 to 32767; false when it is neither.
bool read_artnet_port_address(const std::string& text, int& port_address);
std::string artnet_port_address_text(int port_address);  // "0:0:5"

// A sequence number `next` after `last`: false when it is 1 to 20 behind,
// a packet that came late and is dropped (E1.31's window, applied to
// Art-Net's numbers too).
bool dmx_in_sequence(std::uint8_t last, std::uint8_t next);

// The sACN multicast group of a universe: 239.255.HI.LO.
std::string sacn_group_address(int universe);
