/*
 * Turns the map file's text into entries and picks one game's bindings from them. read_mame_map
 * hands read_user_lines a taker for good lines and one for faults. A line of two words is read
 * into a target and checked against the signals its section already drives for that name,
 * controller and output; if it passes, it is recorded and told to the observer, while a faulty
 * line goes only to the observer. mame_bindings_for takes the game's section's lines and fills in
 * from `[*]` only the names the game leaves out.
 */
#include "serve/mame/mame_map.h"

#include <set>
#include <tuple>

#include "serve/user_file.h"

namespace {

// The highest output a target may name; read_target reports anything above it as bad_output.
constexpr int MAX_OUTPUT = 32;

// OUTPUT or OUTPUT.SIGNAL; false with the fault.
bool read_target(std::string_view text, MameTarget& target, MameMapFault& fault)
{
    // With no dot, find gives npos and substr takes the whole text, so "3" reads as output 3 with
    // both signals.
    const std::size_t dot = text.find('.');
    const std::string_view output = text.substr(0, dot);
    if (!all_digits(output)) {
        fault = MameMapFault::bad_text;
        return false;
    }
    // More digits than any output has are out of range, not a number to read.
    int number = 0;
    // Only one or two digits are added up; a longer run leaves 0, so "123" fails the range check
    // as bad_output rather than overflowing, while "07" reads as 7.
    for (const char digit : output.size() > 2 ? std::string_view() : output)
        number = number * 10 + (digit - '0');
    if (number < 1 || number > MAX_OUTPUT) {
        fault = MameMapFault::bad_output;
        return false;
    }
    target.output = number;
    // 3 sets both bits; the duplicate check below tests `signals & 1` and `signals & 2`.
    target.signals = 3;
    if (dot == std::string_view::npos)
        return true;
    const std::string_view signal = text.substr(dot + 1);
    if (signal != "1" && signal != "2") {
        // "4." and "4.3" give bad_signal; "4.x" gives bad_text.
        fault = all_digits(signal) || signal.empty() ? MameMapFault::bad_signal : MameMapFault::bad_text;
        return false;
    }
    target.signals = signal == "1" ? 1 : 2;
    return true;
}

// The reader's bad_controller has no fault of its own here and is told as bad_text, as is any
// value outside the switch.
MameMapFault mame_map_fault_of(UserLineFault fault)
{
    switch (fault) {
    case UserLineFault::outside_section: return MameMapFault::outside_section;
    case UserLineFault::empty_section: return MameMapFault::empty_section;
    case UserLineFault::bad_section: return MameMapFault::bad_section;
    case UserLineFault::bad_controller: return MameMapFault::bad_text;
    }
    return MameMapFault::bad_text;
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
    // The map is refilled, not added to, so reading again drops the earlier entries.
    map.entries.clear();
    // Each signal a name drives in a section, for one controller or all.
    std::set<std::tuple<std::string, std::string, std::string, int, int>> taken;
    const auto fault = [&](MameMapLineNumber number, MameMapFault what, std::string_view line) {
        if (observer != nullptr)
            observer->fault(number, what, line);
    };
    const auto take = [&](const UserLine& line) {
        MameMapEntry entry;
        entry.line = line.number;
        entry.section = line.section;
        MameMapFault problem = MameMapFault::bad_text;
        // A line without exactly two words is bad_text; with two, read_target's own fault is told.
        if (line.words.size() != 2 || !read_target(line.words[1], entry.target, problem)) {
            fault(line.number, line.words.size() == 2 ? problem : MameMapFault::bad_text, line.text);
            return;
        }
        entry.name = line.words[0];
        entry.target.controller = line.controller;
        const auto key = [&](int signal) {
            return std::make_tuple(entry.section, entry.name, entry.target.controller, entry.target.output, signal);
        };
        bool twice = false;
        // Both signals are checked before any is taken, so a duplicate line marks nothing as
        // taken.
        for (int signal = 1; signal <= 2; ++signal)
            twice = twice || ((entry.target.signals & signal) != 0 && taken.count(key(signal)) > 0);
        if (twice) {
            fault(line.number, MameMapFault::duplicate, line.text);
            return;
        }
        for (int signal = 1; signal <= 2; ++signal) {
            if ((entry.target.signals & signal) != 0)
                taken.insert(key(signal));
        }
        if (observer != nullptr)
            observer->entry(entry);
        map.entries.push_back(std::move(entry));
    };
    read_user_lines(text, UserFileFormat{true, true}, take,
                    [&](MameMapLineNumber number, UserLineFault what, std::string_view line) {
                        fault(number, mame_map_fault_of(what), line);
                    });
}

MameBindings mame_bindings_for(const MameMap& map, std::string_view game)
{
    MameBindings bindings;
    // First pass: the game's own lines, grouped by output name.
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
    // The two maps share no names, so merge moves every `[*]` binding in. With `[*] led0 1.1` and
    // `[pacman] led0 2`, pacman's led0 drives only output 2.
    bindings.merge(every_game);
    return bindings;
}

MameMapFile read_mame_map_file(const NativeString& path, std::string& text)
{
    return read_user_file(path, MAX_MAME_MAP_SIZE, text);
}
