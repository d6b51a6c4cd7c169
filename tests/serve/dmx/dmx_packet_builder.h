// Datagrams as senders make them, for the tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SacnFrame {
    std::uint8_t cid_byte = 1;  // every byte of the CID
    std::string name = "test";
    int priority = 100;
    std::uint8_t sequence = 0;
    std::uint8_t options = 0;  // 0x40 terminated, 0x80 preview
    int universe = 1;
    std::uint8_t start_code = 0;
    std::vector<std::uint8_t> slots;
};

inline void put_two(std::vector<std::uint8_t>& bytes, std::size_t at, unsigned value)
{
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline std::vector<std::uint8_t> sacn_datagram(const SacnFrame& frame)
{
    std::vector<std::uint8_t> bytes(126 + frame.slots.size(), 0);
    const std::string id = "ASC-E1.17";
    put_two(bytes, 0, 0x0010);
    std::copy(id.begin(), id.end(), bytes.begin() + 4);
    const auto size = static_cast<unsigned>(bytes.size());
    put_two(bytes, 16, 0x7000 | (size - 16));
    put_two(bytes, 20, 4);
    for (int i = 0; i < 16; ++i)
        bytes[22 + static_cast<std::size_t>(i)] = frame.cid_byte;
    put_two(bytes, 38, 0x7000 | (size - 38));
    put_two(bytes, 42, 2);
    std::copy(frame.name.begin(), frame.name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(frame.name.size(), 63)),
              bytes.begin() + 44);
    bytes[108] = static_cast<std::uint8_t>(frame.priority);
    bytes[111] = frame.sequence;
    bytes[112] = frame.options;
    put_two(bytes, 113, static_cast<unsigned>(frame.universe));
    put_two(bytes, 115, 0x7000 | (size - 115));
    bytes[117] = 0x02;
    bytes[118] = 0xa1;
    put_two(bytes, 121, 1);
    put_two(bytes, 123, static_cast<unsigned>(frame.slots.size() + 1));
    bytes[125] = frame.start_code;
    std::copy(frame.slots.begin(), frame.slots.end(), bytes.begin() + 126);
    return bytes;
}

inline std::vector<std::uint8_t> artnet_datagram(int port_address, std::uint8_t sequence,
                                                 const std::vector<std::uint8_t>& slots)
{
    std::vector<std::uint8_t> bytes(18 + slots.size(), 0);
    const char id[] = "Art-Net";
    std::copy(id, id + 8, bytes.begin());
    bytes[8] = 0x00;
    bytes[9] = 0x50;
    put_two(bytes, 10, 14);
    bytes[12] = sequence;
    bytes[14] = static_cast<std::uint8_t>(port_address & 0xff);
    bytes[15] = static_cast<std::uint8_t>(port_address >> 8);
    put_two(bytes, 16, static_cast<unsigned>(slots.size()));
    std::copy(slots.begin(), slots.end(), bytes.begin() + 18);
    return bytes;
}
