// The datagram reader: every field of a good frame, and every way a datagram
// is refused or passed over.
#include "serve/dmx/dmx_packets.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dmx_packet_builder.h"

namespace {

DmxPacket read(DmxProtocol protocol, const std::vector<std::uint8_t>& bytes)
{
    return read_dmx_packet(protocol, bytes.data(), bytes.size());
}

TEST(DmxPackets, SacnFrameGivesEveryField)
{
    SacnFrame frame;
    frame.name = "xLights show";
    frame.priority = 150;
    frame.sequence = 77;
    frame.universe = 0x1234;
    frame.slots = {0, 127, 128, 255};
    const DmxPacket packet = read(DmxProtocol::sacn, sacn_datagram(frame));
    ASSERT_EQ(packet.kind, DmxPacketKind::levels) << dmx_fault_text(packet.fault);
    std::string cid;
    for (int i = 0; i < 16; ++i)
        cid.append("01");
    EXPECT_EQ(packet.cid, cid);
    EXPECT_EQ(packet.source_name, "xLights show");
    EXPECT_EQ(packet.priority, 150);
    EXPECT_EQ(packet.sequence, 77);
    EXPECT_FALSE(packet.terminated);
    EXPECT_EQ(packet.universe, 0x1234);
    ASSERT_EQ(packet.slot_count, 4);
    EXPECT_EQ(packet.slots[1], 127);
    EXPECT_EQ(packet.slots[3], 255);

    frame.slots.assign(512, 200);
    const DmxPacket full = read(DmxProtocol::sacn, sacn_datagram(frame));
    ASSERT_EQ(full.kind, DmxPacketKind::levels);
    EXPECT_EQ(full.slot_count, 512);
    EXPECT_EQ(full.slots[511], 200);
}

TEST(DmxPackets, ArtDmxGivesPortAddressSequenceAndSlots)
{
    const DmxPacket packet = read(DmxProtocol::artnet, artnet_datagram(0x1234, 9, {1, 2, 255, 0}));
    ASSERT_EQ(packet.kind, DmxPacketKind::levels) << dmx_fault_text(packet.fault);
    EXPECT_EQ(packet.universe, 0x1234);
    EXPECT_EQ(packet.sequence, 9);
    EXPECT_EQ(packet.priority, DMX_DEFAULT_PRIORITY);
    ASSERT_EQ(packet.slot_count, 4);
    EXPECT_EQ(packet.slots[2], 255);
}

TEST(DmxPackets, TerminatedStreamIsTakenWhateverItsStartCode)
{
    SacnFrame frame;
    frame.options = 0x40;
    frame.start_code = 0xdd;
    const DmxPacket packet = read(DmxProtocol::sacn, sacn_datagram(frame));
    ASSERT_EQ(packet.kind, DmxPacketKind::levels);
    EXPECT_TRUE(packet.terminated);
    EXPECT_EQ(packet.slot_count, 0);
}

struct Case {
    const char* name;
    DmxProtocol protocol;
    std::function<std::vector<std::uint8_t>()> bytes;
    DmxPacketKind kind;
    DmxFault fault;
};

std::vector<std::uint8_t> sacn_with(const std::function<void(SacnFrame&)>& change,
                                    const std::function<void(std::vector<std::uint8_t>&)>& damage = nullptr)
{
    SacnFrame frame;
    frame.slots.assign(16, 255);
    change(frame);
    std::vector<std::uint8_t> bytes = sacn_datagram(frame);
    if (damage)
        damage(bytes);
    return bytes;
}

std::vector<std::uint8_t> artnet_with(const std::function<void(std::vector<std::uint8_t>&)>& damage)
{
    std::vector<std::uint8_t> bytes = artnet_datagram(1, 1, std::vector<std::uint8_t>(16, 255));
    damage(bytes);
    return bytes;
}

TEST(DmxPackets, RefusesOrPassesOverEachKindOfDatagram)
{
    using K = DmxPacketKind;
    using F = DmxFault;
    const auto none = [](SacnFrame&) {};
    const std::vector<Case> cases = {
        {"sacn empty", DmxProtocol::sacn, [] { return std::vector<std::uint8_t>(); }, K::bad, F::short_packet},
        {"sacn garbage", DmxProtocol::sacn, [] { return std::vector<std::uint8_t>(200, 0x55); }, K::bad,
         F::identifier},
        {"sacn cut short", DmxProtocol::sacn,
         [&] { return sacn_with(none, [](auto& b) { b.pop_back(); }); }, K::bad, F::short_packet},
        {"sacn headers only", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b.resize(100); }); },
         K::bad, F::short_packet},
        {"sacn a byte too many", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b.push_back(0); }); },
         K::bad, F::long_packet},
        {"sacn wrong identifier", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b[4] = 'X'; }); },
         K::bad, F::identifier},
        {"sacn wrong root vector", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b[21] = 5; }); },
         K::bad, F::vector},
        {"sacn sync or discovery", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b[21] = 8; }); },
         K::ignored, F::none},
        {"sacn wrong framing vector", DmxProtocol::sacn,
         [&] { return sacn_with(none, [](auto& b) { b[43] = 1; }); }, K::bad, F::vector},
        {"sacn wrong address type", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b[118] = 0; }); },
         K::bad, F::vector},
        {"sacn wrong root length", DmxProtocol::sacn, [&] { return sacn_with(none, [](auto& b) { b[17] ^= 1; }); },
         K::bad, F::length},
        {"sacn 513 slots", DmxProtocol::sacn, [&] { return sacn_with([](SacnFrame& f) { f.slots.assign(513, 1); }); },
         K::bad, F::slot_count},
        {"sacn universe 0", DmxProtocol::sacn, [&] { return sacn_with([](SacnFrame& f) { f.universe = 0; }); },
         K::bad, F::universe},
        {"sacn universe 64000", DmxProtocol::sacn,
         [&] { return sacn_with([](SacnFrame& f) { f.universe = 64000; }); }, K::bad, F::universe},
        {"sacn priority 201", DmxProtocol::sacn, [&] { return sacn_with([](SacnFrame& f) { f.priority = 201; }); },
         K::bad, F::priority},
        {"sacn preview", DmxProtocol::sacn, [&] { return sacn_with([](SacnFrame& f) { f.options = 0x80; }); },
         K::unused, F::none},
        {"sacn start code 0xdd", DmxProtocol::sacn,
         [&] { return sacn_with([](SacnFrame& f) { f.start_code = 0xdd; }); }, K::unused, F::none},
        {"artnet empty", DmxProtocol::artnet, [] { return std::vector<std::uint8_t>(); }, K::bad, F::short_packet},
        {"artnet garbage", DmxProtocol::artnet, [] { return std::vector<std::uint8_t>(40, 0x41); }, K::bad,
         F::identifier},
        {"artnet poll", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b[9] = 0x20; }); }, K::ignored,
         F::none},
        {"artnet headers only", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b.resize(17); }); },
         K::bad, F::short_packet},
        {"artnet cut short", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b.pop_back(); }); }, K::bad,
         F::short_packet},
        {"artnet a byte too many", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b.push_back(0); }); },
         K::bad, F::long_packet},
        {"artnet version 13", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b[11] = 13; }); }, K::bad,
         F::version},
        {"artnet odd length", DmxProtocol::artnet, [] { return artnet_with([](auto& b) { b[17] = 15; }); }, K::bad,
         F::slot_count},
        {"artnet 514 slots", DmxProtocol::artnet,
         [] { return artnet_datagram(1, 1, std::vector<std::uint8_t>(514, 1)); }, K::bad, F::slot_count},
    };
    for (const Case& c : cases) {
        const DmxPacket packet = read(c.protocol, c.bytes());
        EXPECT_EQ(packet.kind, c.kind) << c.name;
        EXPECT_EQ(packet.fault, c.fault) << c.name << ": " << dmx_fault_text(packet.fault);
    }
}

TEST(DmxPackets, SequenceDropsOnlyOneToTwentyBehind)
{
    const struct {
        int last;
        int next;
        bool taken;
    } cases[] = {{10, 11, true}, {10, 10, true}, {10, 9, false}, {10, 246, false}, {10, 245, true},
                 {250, 3, true}, {3, 250, false}, {0, 255, false}, {100, 50, true}};
    for (const auto& c : cases)
        EXPECT_EQ(dmx_in_sequence(static_cast<std::uint8_t>(c.last), static_cast<std::uint8_t>(c.next)), c.taken)
            << c.last << " then " << c.next;
}

TEST(DmxPackets, ArtNetPortAddressAsNumberOrNetSubnetUniverse)
{
    const struct {
        const char* text;
        bool good;
        int address;
    } cases[] = {{"0", true, 0},          {"32767", true, 32767}, {"32768", false, 0}, {"1:2:3", true, 0x123},
                 {"127:15:15", true, 32767}, {"128:0:0", false, 0}, {"0:16:0", false, 0}, {"1:2", false, 0},
                 {"", false, 0},          {"-1", false, 0},       {"1:2:3:4", false, 0}, {"x", false, 0}};
    for (const auto& c : cases) {
        int address = -1;
        EXPECT_EQ(read_artnet_port_address(c.text, address), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
    EXPECT_EQ(artnet_port_address_text(0x123), "1:2:3");
    EXPECT_EQ(sacn_group_address(0x1234), "239.255.18.52");
}

} // namespace
