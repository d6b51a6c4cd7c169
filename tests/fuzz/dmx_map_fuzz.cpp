// Any bytes as DmxOutputs.txt: every line is taken or told as a fault, never
// both, in file order; what is taken names a controller once, with slots
// inside 1 to 512 and at most 64 of them.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "serve/dmx/dmx_map.h"

namespace {

struct Counts : DmxMapObserver {
    void entry(const DmxMapEntry& entry) override
    {
        if (entry.line <= last)
            std::abort();
        last = entry.line;
        ++entries;
    }
    void fault(std::uint64_t line, DmxMapFault, std::string_view text) override
    {
        if (line <= last || text.empty() || text.find('\n') != std::string_view::npos)
            std::abort();
        last = line;
    }
    std::uint64_t last = 0;
    std::size_t entries = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DmxMap map;
    Counts counts;
    read_dmx_map(text, map, &counts);
    if (counts.entries != map.entries.size())
        std::abort();
    std::set<std::string> named;
    for (const DmxMapEntry& entry : map.entries) {
        if (entry.controller.empty() || entry.controller.find_first_of(" \t#") != std::string::npos ||
            !named.insert(entry.controller).second || entry.first < 1 || entry.count < 1 ||
            entry.count > DMX_SLOTS_PER_CONTROLLER || entry.first + entry.count - 1 > 512)
            std::abort();
        if (dmx_entry_for(map, entry.controller, "") != &entry && entry.controller != DMX_EVERY_CONTROLLER)
            std::abort();
    }
    return 0;
}
