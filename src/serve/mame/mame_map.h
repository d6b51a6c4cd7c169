// "MameOutputs.txt": which signals of which controllers each of MAME's
// outputs drives, per game. setoutputs-serve reads it at each game's start;
// setoutputs-check lints it with the same reader.
//
//   # lamps of every game
//   [*]
//   led0 1.1
//   [pacman]
//   start1 3               # an output alone: both signals
//   coin_counter0 4.2 @VOC1
//
// A section `[GAME]` holds the lines of the game with that exact ROM name,
// `[*]` those of every game. A line is NAME OUTPUT[.SIGNAL] [@CONTROLLER]
// (serial number or path; without it, every controller). For a name the
// game's section lists, its lines replace the `[*]` lines of that name. `#`
// starts a comment; blank lines and CR LF are fine. A faulty line drives
// nothing; the rest of the map is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"
#include "serve/user_file.h"

constexpr char MAME_MAP_FILE_NAME[] = "MameOutputs.txt";
// The largest map read; a larger file drives nothing.
constexpr std::size_t MAX_MAME_MAP_SIZE = 1024 * 1024;

// A line of the file, from 1.
using MameMapLineNumber = UserLineNumber;

// One signal or both of one output, on one controller or on every one.
struct MameTarget {
    std::string controller;  // empty: every controller
    int output = 0;          // 1 to 32
    int signals = 0;         // 1, 2, or 3 for both
};

struct MameMapEntry {
    MameMapLineNumber line = 0;
    std::string section;  // the ROM name, or "*"
    std::string name;     // MAME's output name
    MameTarget target;
};

enum class MameMapFault {
    outside_section,  // a line before any section, or after a faulty one
    empty_section,    // [] or [ ]
    bad_section,      // a section name with spaces, or no closing ]
    bad_output,       // an output outside 1 to 32
    bad_signal,       // a signal other than 1 or 2
    duplicate,        // the same name and signal twice in one section
    bad_text,         // anything else
};

// What a fault means, for a person: "an output outside 1 to 32", ...
const char* mame_map_fault_text(MameMapFault fault);

// Told by the reader what it takes and what it leaves, in file order.
class MameMapObserver {
public:
    virtual ~MameMapObserver() = default;
    virtual void entry(const MameMapEntry&) {}
    virtual void fault(MameMapLineNumber /*line*/, MameMapFault /*fault*/, std::string_view /*text*/) {}
};

// Every good line, in file order.
struct MameMap {
    std::vector<MameMapEntry> entries;
};

// Reads the whole text of the file; faulty lines are left out (and told to
// `observer`, when there is one).
void read_mame_map(std::string_view text, MameMap& map, MameMapObserver* observer = nullptr);

// What the map drives in `game`, by output name: the game's section's lines
// for the names it lists, the `[*]` lines for the others.
using MameBindings = std::map<std::string, std::vector<MameTarget>, std::less<>>;
MameBindings mame_bindings_for(const MameMap& map, std::string_view game);

using MameMapFile = UserFileRead;

// The text of the map file at `path`, read as setoutputs reads its mapping
// file (shared with other programs, a regular file only), up to
// MAX_MAME_MAP_SIZE.
MameMapFile read_mame_map_file(const NativeString& path, std::string& text);
