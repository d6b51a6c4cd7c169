#include "serve/dmx/dmx_map.h"

#include <algorithm>
#include <set>

#include "serve/dmx/dmx_packets.h"
#include "serve/user_file.h"

namespace {

// Digits only; more digits than any slot has read as out of range.
bool read_count(std::string_view text, int& number)
{
    if (!all_digits(text))
        return false;
    number = text.size() > 4 ? 99999 : std::stoi(std::string(text));
    return true;
}

} // namespace

const char* dmx_map_fault_text(DmxMapFault fault)
{
    switch (fault) {
    case DmxMapFault::bad_text: return "not CONTROLLER FIRST [COUNT]";
    case DmxMapFault::bad_first: return "a first slot outside 1 to 512";
    case DmxMapFault::bad_count: return "a slot count outside 1 to 64";
    case DmxMapFault::past_last_slot: return "slots past 512";
    case DmxMapFault::duplicate: return "a controller named twice";
    }
    return "a fault";
}

DmxMap default_dmx_map()
{
    DmxMap map;
    map.entries.push_back(DmxMapEntry{0, DMX_EVERY_CONTROLLER, 1, DMX_SLOTS_PER_CONTROLLER});
    return map;
}

void read_dmx_map(std::string_view text, DmxMap& map, DmxMapObserver* observer)
{
    map.entries.clear();
    std::set<std::string, std::less<>> named;
    const auto take = [&](const UserLine& line) {
        const auto fault = [&](DmxMapFault what) {
            if (observer != nullptr)
                observer->fault(line.number, what, line.text);
        };
        const std::vector<std::string_view>& words = line.words;
        DmxMapEntry entry;
        entry.line = line.number;
        if (words.size() < 2 || words.size() > 3 || !read_count(words[1], entry.first) ||
            (words.size() == 3 && !read_count(words[2], entry.count))) {
            fault(DmxMapFault::bad_text);
            return;
        }
        if (entry.first < 1 || entry.first > DMX_SLOTS) {
            fault(DmxMapFault::bad_first);
            return;
        }
        if (words.size() == 2)
            entry.count = std::min(DMX_SLOTS_PER_CONTROLLER, DMX_SLOTS + 1 - entry.first);
        if (entry.count < 1 || entry.count > DMX_SLOTS_PER_CONTROLLER) {
            fault(DmxMapFault::bad_count);
            return;
        }
        if (entry.first + entry.count - 1 > DMX_SLOTS) {
            fault(DmxMapFault::past_last_slot);
            return;
        }
        entry.controller = words[0];
        if (!named.insert(entry.controller).second) {
            fault(DmxMapFault::duplicate);
            return;
        }
        if (observer != nullptr)
            observer->entry(entry);
        map.entries.push_back(std::move(entry));
    };
    // The controller is the line's first word: no sections, no @CONTROLLER.
    read_user_lines(text, UserFileFormat{}, take, [](UserLineNumber, UserLineFault, std::string_view) {});
}

const DmxMapEntry* dmx_entry_for(const DmxMap& map, const std::string& name, const std::string& path)
{
    const DmxMapEntry* every = nullptr;
    for (const DmxMapEntry& entry : map.entries) {
        if (entry.controller == DMX_EVERY_CONTROLLER)
            every = &entry;
        else if (entry.controller == name || entry.controller == path)
            return &entry;
    }
    return every;
}

OutputMask dmx_slot_signal(int index)
{
    return index % 2 == 0 ? signal1_bit(index / 2) : signal2_bit(index / 2);
}

std::string dmx_slot_signal_text(int index)
{
    return "output " + std::to_string(index / 2 + 1) + " signal " + std::to_string(index % 2 + 1);
}

DmxMapFile read_dmx_map_file(const NativeString& path, std::string& text)
{
    return read_user_file(path, MAX_DMX_MAP_SIZE, text);
}
