// Any bytes as MameOutputs.txt: every line is taken or told as a fault,
// never both; what is taken is a name and a real signal; and what a game
// drives comes from the map.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serve/mame/mame_map.h"

namespace {

struct Counts : MameMapObserver {
    void entry(const MameMapEntry& entry) override
    {
        if (entry.line <= last)
            std::abort();
        last = entry.line;
        ++entries;
    }
    void fault(MameMapLineNumber line, MameMapFault, std::string_view text) override
    {
        if (line <= last || text.empty() || text.find('\n') != std::string_view::npos)
            std::abort();
        last = line;
    }
    MameMapLineNumber last = 0;
    std::size_t entries = 0;
};

bool good_target(const MameTarget& target)
{
    return target.output >= 1 && target.output <= 32 && target.signals >= 1 && target.signals <= 3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MameMap map;
    Counts counts;
    read_mame_map(text, map, &counts);
    if (counts.entries != map.entries.size())
        std::abort();
    for (const MameMapEntry& entry : map.entries) {
        if (entry.name.empty() || entry.section.empty() || !good_target(entry.target) ||
            entry.name.find_first_of(" \t#") != std::string::npos)
            std::abort();
    }
    for (const MameMapEntry& entry : map.entries) {
        for (const auto& [name, targets] : mame_bindings_for(map, entry.section)) {
            if (targets.empty())
                std::abort();
            for (const MameTarget& target : targets) {
                if (!good_target(target))
                    std::abort();
            }
        }
    }
    return 0;
}
