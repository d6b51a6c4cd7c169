#include "serve/mame/mame_map.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "serve/text.h"

namespace {

constexpr int MAX_OUTPUT = 32;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of a line, split at white space.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    while (!text.empty()) {
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        std::size_t length = 0;
        while (length < text.size() && !is_space(text[length]))
            ++length;
        if (length > 0)
            words.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return words;
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// OUTPUT or OUTPUT.SIGNAL; false with the fault.
bool read_target(std::string_view text, MameTarget& target, MameMapFault& fault)
{
    const std::size_t dot = text.find('.');
    const std::string_view output = text.substr(0, dot);
    if (!all_digits(output)) {
        fault = MameMapFault::bad_text;
        return false;
    }
    // More digits than any output has are out of range, not a number to read.
    int number = 0;
    for (const char digit : output.size() > 2 ? std::string_view() : output)
        number = number * 10 + (digit - '0');
    if (number < 1 || number > MAX_OUTPUT) {
        fault = MameMapFault::bad_output;
        return false;
    }
    target.output = number;
    target.signals = 3;
    if (dot == std::string_view::npos)
        return true;
    const std::string_view signal = text.substr(dot + 1);
    if (signal != "1" && signal != "2") {
        fault = all_digits(signal) || signal.empty() ? MameMapFault::bad_signal : MameMapFault::bad_text;
        return false;
    }
    target.signals = signal == "1" ? 1 : 2;
    return true;
}

} // namespace

const char* mame_map_fault_text(MameMapFault fault)
{
    switch (fault) {
    case MameMapFault::outside_section: return "a line outside any section: a [GAME] or [*] line must come first";
    case MameMapFault::empty_section: return "a section with no name";
    case MameMapFault::bad_section: return "not a section: [GAME], a ROM name without spaces, or [*]";
    case MameMapFault::bad_output: return "an output outside 1 to 32";
    case MameMapFault::bad_signal: return "a signal other than 1 or 2";
    case MameMapFault::duplicate: return "the same name and signal twice in one section";
    case MameMapFault::bad_text: return "not NAME OUTPUT[.SIGNAL] [@CONTROLLER]";
    }
    return "a fault";
}

void read_mame_map(std::string_view text, MameMap& map, MameMapObserver* observer)
{
    map.entries.clear();
    std::string section;  // empty: none, or a faulty one
    MameMapLineNumber number = 0;
    // Each signal a name drives in a section, for one controller or all.
    std::set<std::tuple<std::string, std::string, std::string, int, int>> taken;
    const auto fault = [&](MameMapFault what, std::string_view line) {
        if (observer != nullptr)
            observer->fault(number, what, line);
    };
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view whole = trimmed(line, LINE_SPACE);
        line = trimmed(line.substr(0, line.find('#')), LINE_SPACE);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            section.clear();
            if (line.back() != ']') {
                fault(MameMapFault::bad_section, whole);
                continue;
            }
            const std::string_view name = trimmed(line.substr(1, line.size() - 2), LINE_SPACE);
            if (name.empty())
                fault(MameMapFault::empty_section, whole);
            else if (words_of(name).size() != 1 || name.find_first_of("[]") != std::string_view::npos)
                fault(MameMapFault::bad_section, whole);
            else
                section = name;
            continue;
        }
        if (section.empty()) {
            fault(MameMapFault::outside_section, whole);
            continue;
        }
        const std::vector<std::string_view> words = words_of(line);
        MameMapEntry entry;
        entry.line = number;
        entry.section = section;
        MameMapFault problem = MameMapFault::bad_text;
        const bool controller_ok = words.size() == 2 || (words.size() == 3 && words[2].size() > 1 &&
                                                         words[2].front() == '@');
        if (!controller_ok || !read_target(words[1], entry.target, problem)) {
            fault(controller_ok ? problem : MameMapFault::bad_text, whole);
            continue;
        }
        entry.name = words[0];
        if (words.size() == 3)
            entry.target.controller = words[2].substr(1);
        const auto key = [&](int signal) {
            return std::make_tuple(entry.section, entry.name, entry.target.controller, entry.target.output, signal);
        };
        bool twice = false;
        for (int signal = 1; signal <= 2; ++signal)
            twice = twice || ((entry.target.signals & signal) != 0 && taken.count(key(signal)) > 0);
        if (twice) {
            fault(MameMapFault::duplicate, whole);
            continue;
        }
        for (int signal = 1; signal <= 2; ++signal) {
            if ((entry.target.signals & signal) != 0)
                taken.insert(key(signal));
        }
        if (observer != nullptr)
            observer->entry(entry);
        map.entries.push_back(std::move(entry));
    }
}

MameBindings mame_bindings_for(const MameMap& map, std::string_view game)
{
    MameBindings bindings;
    for (const MameMapEntry& entry : map.entries) {
        if (entry.section == game)
            bindings[entry.name].push_back(entry.target);
    }
    // The names the game's own lines leave to every game's.
    MameBindings every_game;
    for (const MameMapEntry& entry : map.entries) {
        if (entry.section == "*" && bindings.count(entry.name) == 0)
            every_game[entry.name].push_back(entry.target);
    }
    bindings.merge(every_game);
    return bindings;
}

MameMapFile read_mame_map_file(const NativeString& path, std::string& text)
{
    text.clear();
    bool too_big = false;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        if (chunk.size() > MAX_MAME_MAP_SIZE - text.size()) {
            too_big = true;
            return false;
        }
        text.append(chunk);
        return true;
    });
    if (!opened)
        return MameMapFile::missing;
    if (too_big) {
        text.clear();
        return MameMapFile::too_big;
    }
    return MameMapFile::read;
}
