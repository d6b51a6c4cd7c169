#include "serve/dmx/dmx_packets.h"

#include <cstring>
#include <string_view>

namespace {

// E1.31's layout, from the start of the datagram.
constexpr std::size_t SACN_ROOT_FLAGS = 16;
constexpr std::size_t SACN_ROOT_VECTOR = 18;
constexpr std::size_t SACN_CID = 22;
constexpr std::size_t SACN_FRAMING_FLAGS = 38;
constexpr std::size_t SACN_FRAMING_VECTOR = 40;
constexpr std::size_t SACN_SOURCE_NAME = 44;
constexpr std::size_t SACN_SOURCE_NAME_SIZE = 64;
constexpr std::size_t SACN_PRIORITY = 108;
constexpr std::size_t SACN_SEQUENCE = 111;
constexpr std::size_t SACN_OPTIONS = 112;
constexpr std::size_t SACN_UNIVERSE = 113;
constexpr std::size_t SACN_DMP_FLAGS = 115;
constexpr std::size_t SACN_DMP_VECTOR = 117;
constexpr std::size_t SACN_VALUE_COUNT = 123;
constexpr std::size_t SACN_START_CODE = 125;
constexpr std::uint8_t SACN_PREVIEW = 0x80;
constexpr std::uint8_t SACN_TERMINATED = 0x40;
constexpr std::uint32_t VECTOR_ROOT_DATA = 4;
constexpr std::uint32_t VECTOR_ROOT_EXTENDED = 8;  // sync and discovery
constexpr std::uint32_t VECTOR_FRAMING_DATA = 2;
constexpr std::uint8_t SACN_ROOT_START[] = {0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C', '-', 'E',
                                            '1',  '.',  '1',  '7',  0,   0,   0};
// The DMP layer's fixed bytes: vector, address and data type, first
// address, address increment.
constexpr std::uint8_t SACN_DMP_FIXED[] = {0x02, 0xa1, 0x00, 0x00, 0x00, 0x01};

// Art-Net's ArtDmx.
constexpr std::uint8_t ARTNET_ID[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr std::size_t ARTNET_OPCODE = 8;
constexpr std::size_t ARTNET_VERSION = 10;
constexpr std::size_t ARTNET_SEQUENCE = 12;
constexpr std::size_t ARTNET_PORT_ADDRESS = 14;
constexpr std::size_t ARTNET_LENGTH = 16;
constexpr std::size_t ARTNET_DATA = 18;
constexpr int ARTNET_OPCODE_DMX = 0x5000;
constexpr int ARTNET_LEAST_VERSION = 14;

unsigned two_bytes(const std::uint8_t* at)
{
    return (static_cast<unsigned>(at[0]) << 8) | at[1];
}

std::uint32_t four_bytes(const std::uint8_t* at)
{
    return (static_cast<std::uint32_t>(two_bytes(at)) << 16) | two_bytes(at + 2);
}

DmxPacket bad(DmxFault fault)
{
    DmxPacket packet;
    packet.kind = DmxPacketKind::bad;
    packet.fault = fault;
    return packet;
}

DmxPacket ignored()
{
    DmxPacket packet;
    packet.kind = DmxPacketKind::ignored;
    return packet;
}

DmxPacket unused()
{
    DmxPacket packet;
    packet.kind = DmxPacketKind::unused;
    return packet;
}

// A layer's flags (0x7) and length: the bytes from `at` to the end.
bool layer_fits(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    const unsigned word = two_bytes(data + at);
    return (word >> 12) == 0x7 && (word & 0x0fff) == size - at;
}

std::string hex_of(const std::uint8_t* data, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(DIGITS[data[i] >> 4]);
        text.push_back(DIGITS[data[i] & 15]);
    }
    return text;
}

DmxPacket read_sacn(const std::uint8_t* data, std::size_t size)
{
    if (size < SACN_CID + 16)
        return bad(DmxFault::short_packet);
    if (std::memcmp(data, SACN_ROOT_START, sizeof SACN_ROOT_START) != 0)
        return bad(DmxFault::identifier);
    const std::uint32_t root_vector = four_bytes(data + SACN_ROOT_VECTOR);
    if (root_vector == VECTOR_ROOT_EXTENDED)
        return ignored();
    if (root_vector != VECTOR_ROOT_DATA)
        return bad(DmxFault::vector);
    if (size < SACN_START_CODE + 1)
        return bad(DmxFault::short_packet);
    if (four_bytes(data + SACN_FRAMING_VECTOR) != VECTOR_FRAMING_DATA ||
        std::memcmp(data + SACN_DMP_VECTOR, SACN_DMP_FIXED, sizeof SACN_DMP_FIXED) != 0)
        return bad(DmxFault::vector);
    const unsigned values = two_bytes(data + SACN_VALUE_COUNT);
    if (values == 0 || values > DMX_SLOTS + 1)
        return bad(DmxFault::slot_count);
    if (size < SACN_START_CODE + values)
        return bad(DmxFault::short_packet);
    if (size > SACN_START_CODE + values)
        return bad(DmxFault::long_packet);
    if (!layer_fits(data, size, SACN_ROOT_FLAGS) || !layer_fits(data, size, SACN_FRAMING_FLAGS) ||
        !layer_fits(data, size, SACN_DMP_FLAGS))
        return bad(DmxFault::length);
    const unsigned universe = two_bytes(data + SACN_UNIVERSE);
    if (universe == 0 || universe > LAST_SACN_UNIVERSE)
        return bad(DmxFault::universe);
    if (data[SACN_PRIORITY] > DMX_LAST_PRIORITY)
        return bad(DmxFault::priority);
    const std::uint8_t options = data[SACN_OPTIONS];
    // A terminated stream ends whatever its last packet holds.
    if ((options & SACN_PREVIEW) != 0 ||
        (data[SACN_START_CODE] != 0 && (options & SACN_TERMINATED) == 0))
        return unused();
    DmxPacket packet;
    packet.kind = DmxPacketKind::levels;
    packet.cid = hex_of(data + SACN_CID, 16);
    const auto* name = reinterpret_cast<const char*>(data + SACN_SOURCE_NAME);
    packet.source_name.assign(name, strnlen(name, SACN_SOURCE_NAME_SIZE));
    packet.priority = data[SACN_PRIORITY];
    packet.sequence = data[SACN_SEQUENCE];
    packet.terminated = (options & SACN_TERMINATED) != 0;
    packet.universe = static_cast<int>(universe);
    if (data[SACN_START_CODE] == 0) {
        packet.slot_count = static_cast<int>(values) - 1;
        std::memcpy(packet.slots.data(), data + SACN_START_CODE + 1, static_cast<std::size_t>(packet.slot_count));
    }
    return packet;
}

DmxPacket read_artnet(const std::uint8_t* data, std::size_t size)
{
    if (size < ARTNET_OPCODE + 2)
        return bad(DmxFault::short_packet);
    if (std::memcmp(data, ARTNET_ID, sizeof ARTNET_ID) != 0)
        return bad(DmxFault::identifier);
    // Art-Net's opcodes are the one field sent low byte first.
    const int opcode = data[ARTNET_OPCODE] | (data[ARTNET_OPCODE + 1] << 8);
    if (opcode != ARTNET_OPCODE_DMX)
        return ignored();
    if (size < ARTNET_DATA)
        return bad(DmxFault::short_packet);
    if (static_cast<int>(two_bytes(data + ARTNET_VERSION)) < ARTNET_LEAST_VERSION)
        return bad(DmxFault::version);
    const unsigned length = two_bytes(data + ARTNET_LENGTH);
    if (length < 2 || length > DMX_SLOTS || length % 2 != 0)
        return bad(DmxFault::slot_count);
    if (size < ARTNET_DATA + length)
        return bad(DmxFault::short_packet);
    if (size > ARTNET_DATA + length)
        return bad(DmxFault::long_packet);
    DmxPacket packet;
    packet.kind = DmxPacketKind::levels;
    packet.sequence = data[ARTNET_SEQUENCE];
    // SubUni is the low byte of the port address, Net its high 7 bits.
    packet.universe = data[ARTNET_PORT_ADDRESS] | ((data[ARTNET_PORT_ADDRESS + 1] & 0x7f) << 8);
    packet.slot_count = static_cast<int>(length);
    std::memcpy(packet.slots.data(), data + ARTNET_DATA, length);
    return packet;
}

bool read_number(std::string_view text, int last, int& number)
{
    if (text.empty() || text.size() > 5)
        return false;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return number <= last;
}

} // namespace

const char* dmx_fault_text(DmxFault fault)
{
    switch (fault) {
    case DmxFault::none: return "no fault";
    case DmxFault::short_packet: return "too short";
    case DmxFault::long_packet: return "longer than its slots";
    case DmxFault::identifier: return "not E1.31 or Art-Net";
    case DmxFault::vector: return "a wrong vector";
    case DmxFault::length: return "a wrong layer length";
    case DmxFault::version: return "an Art-Net version older than 14";
    case DmxFault::universe: return "a universe outside 1 to 63999";
    case DmxFault::priority: return "a priority above 200";
    case DmxFault::slot_count: return "a wrong slot count";
    }
    return "a fault";
}

DmxPacket read_dmx_packet(DmxProtocol protocol, const std::uint8_t* data, std::size_t size)
{
    return protocol == DmxProtocol::sacn ? read_sacn(data, size) : read_artnet(data, size);
}

bool read_artnet_port_address(const std::string& text, int& port_address)
{
    const std::string_view view = text;
    const std::size_t first = view.find(':');
    if (first == std::string_view::npos)
        return read_number(view, LAST_ARTNET_PORT_ADDRESS, port_address);
    const std::size_t second = view.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    int net = 0;
    int subnet = 0;
    int universe = 0;
    if (!read_number(view.substr(0, first), 127, net) ||
        !read_number(view.substr(first + 1, second - first - 1), 15, subnet) ||
        !read_number(view.substr(second + 1), 15, universe))
        return false;
    port_address = (net << 8) | (subnet << 4) | universe;
    return true;
}

std::string artnet_port_address_text(int port_address)
{
    return std::to_string(port_address >> 8) + ":" + std::to_string((port_address >> 4) & 15) + ":" +
           std::to_string(port_address & 15);
}

bool dmx_in_sequence(std::uint8_t last, std::uint8_t next)
{
    const auto behind = static_cast<std::int8_t>(static_cast<std::uint8_t>(last - next));
    return behind < 1 || behind > 20;
}

std::string sacn_group_address(int universe)
{
    return "239.255." + std::to_string((universe >> 8) & 0xff) + "." + std::to_string(universe & 0xff);
}
