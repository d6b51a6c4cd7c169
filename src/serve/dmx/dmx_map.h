// "DmxOutputs.txt": which DMX slots drive which controller's signals.
// setoutputs-serve reads it when it changes; setoutputs-check lints it with
// the same reader.
//
//   # controller   first slot   [slots]
//   *              1            # every controller not named below
//   VOC1           65
//   VOC2           129  16      # outputs 1 to 8 only
//
// A line is CONTROLLER FIRST [COUNT]: CONTROLLER a controller's name (its
// serial number) or path, or `*`; FIRST 1 to 512; COUNT 1 to 64, by default
// 64 or up to slot 512. Slots go to signals in order: FIRST is output 1
// signal 1, the next output 1 signal 2, then output 2 signal 1, and so on.
// `#` starts a comment. A faulty line drives nothing; the rest is used.
// Without a file every controller takes slots 1 to 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_mask.h"
#include "host/platform.h"
#include "serve/user_file.h"

constexpr char DMX_MAP_FILE_NAME[] = "DmxOutputs.txt";
constexpr std::size_t MAX_DMX_MAP_SIZE = 1024 * 1024;
constexpr int DMX_SLOTS_PER_CONTROLLER = 64;
constexpr char DMX_EVERY_CONTROLLER[] = "*";

struct DmxMapEntry {
    UserLineNumber line = 0;  // 0: the map without a file
    std::string controller;  // a name or path, or "*"
    int first = 1;           // 1 to 512
    int count = DMX_SLOTS_PER_CONTROLLER;
};

enum class DmxMapFault {
    bad_text,       // not CONTROLLER FIRST [COUNT]
    bad_first,      // FIRST outside 1 to 512
    bad_count,      // COUNT outside 1 to 64
    past_last_slot, // FIRST + COUNT past slot 512
    duplicate,      // a controller named twice
};

const char* dmx_map_fault_text(DmxMapFault fault);

class DmxMapObserver {
public:
    virtual ~DmxMapObserver() = default;
    virtual void entry(const DmxMapEntry&) {}
    virtual void fault(UserLineNumber /*line*/, DmxMapFault /*fault*/, std::string_view /*text*/) {}
};

struct DmxMap {
    std::vector<DmxMapEntry> entries;
};

// The map without a file: every controller, slots 1 to 64.
DmxMap default_dmx_map();

void read_dmx_map(std::string_view text, DmxMap& map, DmxMapObserver* observer = nullptr);

// The line for the controller with this name and path: its own line, or
// else `*`'s; nullptr when neither.
const DmxMapEntry* dmx_entry_for(const DmxMap& map, const std::string& name, const std::string& path);

// The signal slot `index` (0 for FIRST) of an entry drives.
OutputMask dmx_slot_signal(int index);

// "output 3 signal 2" for slot `index` of an entry.
std::string dmx_slot_signal_text(int index);

using DmxMapFile = UserFileRead;

// Read as the MAME map is: shared, a regular file only, up to
// MAX_DMX_MAP_SIZE.
DmxMapFile read_dmx_map_file(const NativeString& path, std::string& text);
