// "OutputsMapping.txt" beside the executable: records of an input channel
// and an output, both 1-based, that override entries of the OutputMap.
//
// The format is read the way a C runtime reads a text file by delimited
// fields, and the same bytes give the same map on every platform:
// - a CR directly before a line feed is dropped, a byte 0x1A ends the file;
// - field 1 runs up to the next space (line breaks included), field 2 up to
//   the next line feed; each delimiter is consumed;
// - a field keeps at most 15 characters;
// - each field converts like strtol with base 0, clamped to 32 bits;
// - records outside 1..32 are ignored; later records override earlier ones.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/output_mask.h"
#include "host/platform.h"

constexpr std::size_t MAX_FIELD_LENGTH = 15;

// A number a record may hold, as input channel or as output: 1 to 32.
constexpr bool is_channel_number(std::int32_t number)
{
    return number >= 1 && number <= MAX_CHANNELS;
}

// A line of the file, from 1; wide enough for a file of any size.
using LineNumber = std::uint64_t;

// One field as the number conversion reads it.
struct FieldReading {
    std::int32_t value = 0;
    std::size_t used = 0;  // characters that took part, white space and sign included
    int base = 10;         // 8 after a leading 0, 16 after 0x
};

// What the reader made of one record, for a tool that explains the file.
struct MappingRecord {
    LineNumber line = 0;                   // where the record's text starts
    std::string_view channel_field;        // field 1, at most 15 characters
    std::string_view output_field;         // field 2, at most 15 characters
    bool channel_field_too_long = false;   // the record is dropped, field 2 unread
    bool output_field_too_long = false;    // only the first 15 characters count
    bool channel_field_spans_lines = false;  // no space on its line: field 1 ran on into the next
    bool has_output_field = false;         // false when the file ended first or field 1 was too long
    FieldReading input_channel;            // 1-based
    FieldReading output;                   // 1-based; 0 without field 2
    bool applied = false;
};

// Told by the reader what it does, in file order. The reader works the
// same with or without one.
class MappingObserver {
public:
    virtual ~MappingObserver() = default;
    virtual void record(const MappingRecord&) {}
    // The file starts with a UTF-8 byte-order mark.
    virtual void byte_order_mark() {}
    // A byte 0x1A on `line` ended the file, and more bytes followed it.
    virtual void text_after_end_byte(LineNumber /*line*/) {}
};

// Reading state carried from one chunk of the file to the next.
struct MappingReader {
    MappingObserver* observer = nullptr;
    bool pending_cr = false;      // a CR whose next byte is not known yet
    bool ended = false;           // a byte 0x1A was met
    bool in_field_2 = false;
    bool field_overlong = false;  // past the 15th character of the field
    char field[MAX_FIELD_LENGTH] = {};
    std::size_t field_length = 0;
    std::int32_t input_channel = 0;
    // Kept only for an observer.
    LineNumber line = 1;
    LineNumber record_line = 0;   // 0 until field 1 shows text
    bool channel_spans_lines = false;
    FieldReading channel_reading;
    char channel_field[MAX_FIELD_LENGTH] = {};
    std::size_t channel_field_length = 0;
    std::size_t bytes_seen = 0;
    std::size_t mark_bytes = 0;   // leading bytes that match a byte-order mark
    bool end_reported = false;
};

void read_mapping_chunk(MappingReader& reader, std::string_view bytes, OutputMap& map);

// The end of the file: the record under way is evaluated.
void finish_mapping(MappingReader& reader, OutputMap& map);

// True once the rest of the file cannot change the map, nor what an observer
// is told.
bool mapping_done(const MappingReader& reader);

// A whole file's content at once.
void apply_mapping_text(std::string_view bytes, OutputMap& map, MappingObserver* observer = nullptr);

// strtol with base 0 on one field, clamped to the signed 32-bit range.
FieldReading read_field(std::string_view field);
std::int32_t convert_field(std::string_view field);

// True when a field reads as the number a person sees in it: nothing but
// white space after the number, and no leading 0 that makes it octal.
bool field_reads_as_written(std::string_view field);

// Reads the mapping file at `path` into the map; false, with the map
// unchanged, when it cannot be opened or is no regular file.
bool load_output_map_from(const NativeString& path, OutputMap& map, MappingObserver* observer = nullptr);

// The file `name` in the running executable's directory; false when the
// system cannot tell where the executable is.
bool file_beside_executable(std::string_view name, NativeString& path);

// "OutputsMapping.txt" in the running executable's directory; false when
// the system cannot tell where the executable is.
bool mapping_file_path(NativeString& path);

// Reads "OutputsMapping.txt" from the running executable's directory.
void load_output_map(OutputMap& map);
