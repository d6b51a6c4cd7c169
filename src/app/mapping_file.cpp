#include "app/mapping_file.h"

#include <limits>

namespace {

constexpr std::string_view MAPPING_FILE_NAME = "OutputsMapping.txt";
constexpr char END_OF_FILE_BYTE = 0x1A;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_in_base(char c, int base)
{
    int digit = 99;
    if (c >= '0' && c <= '9')
        digit = c - '0';
    else if (c >= 'a' && c <= 'z')
        digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        digit = c - 'A' + 10;
    return digit < base ? digit : -1;
}

void apply_record(std::int32_t input_channel, std::int32_t output, OutputMap& map)
{
    if (input_channel >= 1 && input_channel <= MAX_CHANNELS && output >= 1 && output <= MAX_CHANNELS)
        map[input_channel - 1] = output - 1;
}

void start_record(MappingReader& reader)
{
    reader.in_field_2 = false;
    reader.field_overlong = false;
    reader.field_length = 0;
    reader.input_channel = 0;
}

std::string_view current_field(const MappingReader& reader)
{
    return std::string_view(reader.field, reader.field_length);
}

// One character after the text-mode translation.
void read_character(MappingReader& reader, char c, OutputMap& map)
{
    const char delimiter = reader.in_field_2 ? '\n' : ' ';
    if (c != delimiter) {
        if (reader.field_length < MAX_FIELD_LENGTH)
            reader.field[reader.field_length++] = c;
        else
            reader.field_overlong = true;
        return;
    }
    if (reader.in_field_2) {
        apply_record(reader.input_channel, convert_field(current_field(reader)), map);
        start_record(reader);
    } else if (reader.field_overlong) {
        // Field 2 of this record is never read: the record is dropped and
        // reading goes on after the space with the next record.
        start_record(reader);
    } else {
        reader.input_channel = convert_field(current_field(reader));
        reader.in_field_2 = true;
        reader.field_length = 0;
    }
}

} // namespace

std::int32_t convert_field(std::string_view field)
{
    std::size_t p = 0;
    while (p < field.size() && is_c_space(field[p]))
        ++p;
    bool negative = false;
    if (p < field.size() && (field[p] == '+' || field[p] == '-')) {
        negative = field[p] == '-';
        ++p;
    }
    int base = 10;
    if (p < field.size() && field[p] == '0') {
        base = 8;
        if (p + 2 < field.size() && (field[p + 1] == 'x' || field[p + 1] == 'X')
            && digit_in_base(field[p + 2], 16) >= 0) {
            base = 16;
            p += 2;
        }
    }
    // Past the 32-bit range the exact value no longer matters: it is held
    // at a bound that still clamps, so that no field overflows 64 bits.
    constexpr std::int64_t BOUND = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; p < field.size(); ++p) {
        const int digit = digit_in_base(field[p], base);
        if (digit < 0)
            break;
        value = value * base + digit;
        if (value > BOUND)
            value = BOUND;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void read_mapping_chunk(MappingReader& reader, std::string_view bytes, OutputMap& map)
{
    for (char byte : bytes) {
        if (reader.ended)
            return;
        if (reader.pending_cr) {
            reader.pending_cr = false;
            if (byte == '\n') {
                read_character(reader, '\n', map);
                continue;
            }
            read_character(reader, '\r', map);
        }
        if (byte == END_OF_FILE_BYTE)
            reader.ended = true;
        else if (byte == '\r')
            reader.pending_cr = true;
        else
            read_character(reader, byte, map);
    }
}

void finish_mapping(MappingReader& reader, OutputMap& map)
{
    if (reader.pending_cr) {
        reader.pending_cr = false;
        read_character(reader, '\r', map);
    }
    // A last record without its line feed still counts; a field 1 with
    // nothing after it gives output 0 and is ignored.
    if (reader.in_field_2)
        apply_record(reader.input_channel, convert_field(current_field(reader)), map);
    start_record(reader);
}

void apply_mapping_text(std::string_view bytes, OutputMap& map)
{
    MappingReader reader;
    read_mapping_chunk(reader, bytes, map);
    finish_mapping(reader, map);
}

void load_output_map_from(const NativeString& path, OutputMap& map)
{
    MappingReader reader;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        read_mapping_chunk(reader, chunk, map);
        return !reader.ended;
    });
    if (opened)
        finish_mapping(reader, map);
}

void load_output_map(OutputMap& map)
{
    NativeString path;
    if (!executable_path(path))
        return;
    const std::size_t separator = path.rfind(PATH_SEPARATOR);
    if (separator != NativeString::npos)
        path.resize(separator);
    path.push_back(PATH_SEPARATOR);
    for (char c : MAPPING_FILE_NAME)
        path.push_back(static_cast<NativeString::value_type>(c));
    load_output_map_from(path, map);
}
