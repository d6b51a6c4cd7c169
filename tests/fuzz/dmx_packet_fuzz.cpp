// Any bytes as a datagram on either port: the reader never reads past it,
// a frame it takes holds at most 512 slots within the datagram's size and a
// universe in range, and a frame merged with others never reads past a
// source's slots.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serve/dmx/dmx_packets.h"
#include "serve/dmx/dmx_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so that the sanitizer sees any read
    // past its end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    DmxSources sources;
    for (const DmxProtocol protocol : {DmxProtocol::sacn, DmxProtocol::artnet}) {
        const DmxPacket packet = read_dmx_packet(protocol, datagram.data(), datagram.size());
        if ((packet.kind == DmxPacketKind::bad) != (packet.fault != DmxFault::none))
            std::abort();
        if (packet.kind != DmxPacketKind::levels)
            continue;
        if (packet.slot_count < 0 || packet.slot_count > DMX_SLOTS ||
            static_cast<std::size_t>(packet.slot_count) >= size || packet.priority < 0 ||
            packet.priority > DMX_LAST_PRIORITY)
            std::abort();
        if (protocol == DmxProtocol::sacn &&
            (packet.universe < 1 || packet.universe > LAST_SACN_UNIVERSE || packet.cid.size() != 32))
            std::abort();
        if (protocol == DmxProtocol::artnet && (packet.universe < 0 || packet.universe > LAST_ARTNET_PORT_ADDRESS))
            std::abort();
        take_dmx_frame(sources, protocol, packet, "fuzz", DmxClock::time_point{});
    }
    std::array<std::uint8_t, DMX_SLOTS> levels{};
    if (merge_dmx_sources(sources, levels) == sources.empty())
        std::abort();
    return 0;
}
