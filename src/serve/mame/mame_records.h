// The records MAME's `-output network` sends each client, read from a
// stream that may cut them anywhere: `mame_start = GAME` (`___empty` when
// no game runs), `NAME = VALUE` for each change of an output (VALUE an
// integer, negative too), `pause = 0|1`, `mame_stop = 1`. Records end in CR,
// LF or CR LF. Anything else, and a record longer than the limit, is
// skipped without ending the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The longest record taken; a longer one is skipped whole.
constexpr std::size_t MAX_MAME_RECORD = 1024;

enum class MameRecordKind {
    game_started,  // `name` is the game's ROM name
    game_stopped,
    paused,        // `value` 1 paused, 0 running again
    output,        // `name` and `value`
    skipped,       // garbage, a value that is no number, an overlong record
};

struct MameRecord {
    MameRecordKind kind = MameRecordKind::skipped;
    std::string name;
    std::int64_t value = 0;
};

// What one record's text says.
MameRecord parse_mame_record(std::string_view text);

// Reading state carried from one read to the next.
struct MameRecordReader {
    std::string record;     // the record under way
    bool overlong = false;  // past the limit: skipped up to its end
    bool after_cr = false;  // an LF right after a CR ends nothing more
};

// Hands each whole record in `bytes` to `take`, in order; a record cut off
// by the end of `bytes` waits for the next call.
void read_mame_records(MameRecordReader& reader, std::string_view bytes,
                       const std::function<void(const MameRecord&)>& take);
