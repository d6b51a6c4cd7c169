#include "serve/dmx/dmx_map.h"

#include <algorithm>
#include <set>

#include "serve/dmx/dmx_packets.h"
#include "serve/text.h"

namespace {

std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    while (true) {
        const std::size_t begin = text.find_first_not_of(LINE_SPACE);
        if (begin == std::string_view::npos)
            return words;
        text.remove_prefix(begin);
        const std::size_t length = std::min(text.find_first_of(LINE_SPACE), text.size());
        words.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
}

// Digits only; more digits than any slot has read as out of range.
bool read_count(std::string_view text, int& number)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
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
    std::uint64_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view whole = trimmed(line, LINE_SPACE);
        line = trimmed(line.substr(0, line.find('#')), LINE_SPACE);
        if (line.empty())
            continue;
        const auto fault = [&](DmxMapFault what) {
            if (observer != nullptr)
                observer->fault(number, what, whole);
        };
        const std::vector<std::string_view> words = words_of(line);
        DmxMapEntry entry;
        entry.line = number;
        if (words.size() < 2 || words.size() > 3 || !read_count(words[1], entry.first) ||
            (words.size() == 3 && !read_count(words[2], entry.count))) {
            fault(DmxMapFault::bad_text);
            continue;
        }
        if (entry.first < 1 || entry.first > DMX_SLOTS) {
            fault(DmxMapFault::bad_first);
            continue;
        }
        if (words.size() == 2)
            entry.count = std::min(DMX_SLOTS_PER_CONTROLLER, DMX_SLOTS + 1 - entry.first);
        if (entry.count < 1 || entry.count > DMX_SLOTS_PER_CONTROLLER) {
            fault(DmxMapFault::bad_count);
            continue;
        }
        if (entry.first + entry.count - 1 > DMX_SLOTS) {
            fault(DmxMapFault::past_last_slot);
            continue;
        }
        entry.controller = words[0];
        if (!named.insert(entry.controller).second) {
            fault(DmxMapFault::duplicate);
            continue;
        }
        if (observer != nullptr)
            observer->entry(entry);
        map.entries.push_back(std::move(entry));
    }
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
    text.clear();
    bool too_big = false;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        if (chunk.size() > MAX_DMX_MAP_SIZE - text.size()) {
            too_big = true;
            return false;
        }
        text.append(chunk);
        return true;
    });
    if (!opened)
        return DmxMapFile::missing;
    if (too_big) {
        text.clear();
        return DmxMapFile::too_big;
    }
    return DmxMapFile::read;
}
