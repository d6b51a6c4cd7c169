// The senders of one universe and what they merge to. Pure: the receiver
// hands it each frame with the time it came; the tests hand it times of
// their own.
//
// A source is an sACN sender by its CID, or an Art-Net sender by its
// address. The highest priority among the sources heard wins (Art-Net
// counts as 100); among sources of equal priority each slot takes the
// highest level any of them sends (on when any has it on). A source not
// heard for 2.5 s, or whose stream was terminated, is let go.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serve/dmx/dmx_packets.h"

using DmxClock = std::chrono::steady_clock;

constexpr auto DMX_SOURCE_TIMEOUT = std::chrono::milliseconds(2500);
// Sources of a universe kept at once: a flood of senders (forged CIDs) takes
// no more room, and those past it are dropped until one goes.
constexpr std::size_t MAX_DMX_SOURCES = 16;

struct DmxSource {
    std::string key;      // "sacn CID" or "artnet ADDRESS"
    DmxProtocol protocol = DmxProtocol::sacn;
    std::string name;     // sACN's source name; Art-Net: empty
    std::string address;  // where its packets come from
    int priority = DMX_DEFAULT_PRIORITY;
    std::uint8_t sequence = 0;
    bool numbered = false;  // its last packet had a sequence number
    int slot_count = 0;
    std::array<std::uint8_t, DMX_SLOTS> slots{};
    DmxClock::time_point last_heard{};
    // Frames in the second under way, and the rate of the last one.
    DmxClock::time_point second_began{};
    int frames_this_second = 0;
    double frames_per_second = 0;
    std::uint64_t frames = 0;
};

enum class DmxTaken {
    frame,            // a frame of a source already heard
    new_source,       // the first frame of a source
    out_of_sequence,  // late: dropped
    terminated,       // the source ended its stream: let go
    too_many,         // a new source past MAX_DMX_SOURCES: dropped
};

using DmxSources = std::vector<DmxSource>;

// A frame (kind levels) from `address`; the sources change as it says.
DmxTaken take_dmx_frame(DmxSources& sources, DmxProtocol protocol, const DmxPacket& packet,
                        const std::string& address, DmxClock::time_point now);

// Lets go of the sources not heard for DMX_SOURCE_TIMEOUT; those let go.
DmxSources drop_silent_dmx_sources(DmxSources& sources, DmxClock::time_point now);

// The merged levels of every slot; false when no source is heard.
bool merge_dmx_sources(const DmxSources& sources, std::array<std::uint8_t, DMX_SLOTS>& levels);

// "sACN NAME (CID) from ADDRESS" / "Art-Net from ADDRESS", for the log.
std::string dmx_source_text(const DmxSource& source);
