#include "serve/dmx/dmx_sources.h"

#include <algorithm>

#include "serve/text_excerpt.h"

DmxTaken take_dmx_frame(DmxSources& sources, DmxProtocol protocol, const DmxPacket& packet,
                        const std::string& address, DmxClock::time_point now)
{
    const std::string key = protocol == DmxProtocol::sacn ? "sacn " + packet.cid : "artnet " + address;
    auto source = std::find_if(sources.begin(), sources.end(), [&](const DmxSource& s) { return s.key == key; });
    const bool numbered = protocol == DmxProtocol::sacn || packet.sequence != 0;
    if (source != sources.end() && source->numbered && numbered &&
        !dmx_in_sequence(source->sequence, packet.sequence))
        return DmxTaken::out_of_sequence;
    if (packet.terminated) {
        if (source == sources.end())
            return DmxTaken::out_of_sequence;  // nothing to let go
        sources.erase(source);
        return DmxTaken::terminated;
    }
    DmxTaken taken = DmxTaken::frame;
    if (source == sources.end()) {
        if (sources.size() >= MAX_DMX_SOURCES)
            return DmxTaken::too_many;
        sources.emplace_back();
        source = sources.end() - 1;
        source->key = key;
        source->protocol = protocol;
        source->second_began = now;
        taken = DmxTaken::new_source;
    }
    source->name = packet.source_name;
    source->address = address;
    source->priority = packet.priority;
    source->sequence = packet.sequence;
    source->numbered = numbered;
    source->slot_count = packet.slot_count;
    source->slots = packet.slots;
    source->last_heard = now;
    ++source->frames;
    ++source->frames_this_second;
    const auto elapsed = now - source->second_began;
    if (elapsed >= std::chrono::seconds(1)) {
        source->frames_per_second =
            source->frames_this_second / std::chrono::duration<double>(elapsed).count();
        source->frames_this_second = 0;
        source->second_began = now;
    }
    return taken;
}

DmxSources drop_silent_dmx_sources(DmxSources& sources, DmxClock::time_point now)
{
    DmxSources dropped;
    for (auto it = sources.begin(); it != sources.end();) {
        if (now - it->last_heard >= DMX_SOURCE_TIMEOUT) {
            dropped.push_back(std::move(*it));
            it = sources.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

bool merge_dmx_sources(const DmxSources& sources, std::array<std::uint8_t, DMX_SLOTS>& levels)
{
    levels.fill(0);
    if (sources.empty())
        return false;
    int highest = 0;
    for (const DmxSource& source : sources)
        highest = std::max(highest, source.priority);
    for (const DmxSource& source : sources) {
        if (source.priority != highest)
            continue;
        for (int slot = 0; slot < source.slot_count; ++slot) {
            const auto i = static_cast<std::size_t>(slot);
            levels[i] = std::max(levels[i], source.slots[i]);
        }
    }
    return true;
}

std::string dmx_source_text(const DmxSource& source)
{
    if (source.protocol == DmxProtocol::artnet)
        return "Art-Net from " + source.address;
    return "sACN \"" + text_excerpt(source.name) + "\" (" + source.key.substr(5) + ") from " + source.address;
}
