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

// Reading state carried from one chunk of the file to the next.
struct MappingReader {
    bool pending_cr = false;      // a CR whose next byte is not known yet
    bool ended = false;           // a byte 0x1A was met
    bool in_field_2 = false;
    bool field_overlong = false;  // past the 15th character of the field
    char field[MAX_FIELD_LENGTH] = {};
    std::size_t field_length = 0;
    std::int32_t input_channel = 0;
};

void read_mapping_chunk(MappingReader& reader, std::string_view bytes, OutputMap& map);

// The end of the file: the record under way is evaluated.
void finish_mapping(MappingReader& reader, OutputMap& map);

// A whole file's content at once.
void apply_mapping_text(std::string_view bytes, OutputMap& map);

// strtol with base 0 on one field, clamped to the signed 32-bit range.
std::int32_t convert_field(std::string_view field);

// Reads the mapping file at `path` into the map; a file that cannot be
// opened leaves the map unchanged.
void load_output_map_from(const NativeString& path, OutputMap& map);

// Reads "OutputsMapping.txt" from the running executable's directory.
void load_output_map(OutputMap& map);
