#include "app/mapping_file.h"

#include <algorithm>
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

constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

bool apply_record(std::int32_t input_channel, std::int32_t output, OutputMap& map)
{
    if (is_channel_number(input_channel) && is_channel_number(output)) {
        map[input_channel - 1] = output - 1;
        return true;
    }
    return false;
}

void start_record(MappingReader& reader)
{
    reader.in_field_2 = false;
    reader.field_overlong = false;
    reader.field_length = 0;
    reader.input_channel = 0;
    reader.record_line = 0;
    reader.channel_spans_lines = false;
    reader.channel_field_length = 0;
}

std::string_view current_field(const MappingReader& reader)
{
    return std::string_view(reader.field, reader.field_length);
}

// Ends the record under way: applies it when it holds a valid pair, and
// tells the observer.
void end_record(MappingReader& reader, bool has_output_field, OutputMap& map)
{
    const bool channel_too_long = !reader.in_field_2 && reader.field_overlong;
    const FieldReading output = has_output_field ? read_field(current_field(reader)) : FieldReading{};
    const bool applied = !channel_too_long && apply_record(reader.input_channel, output.value, map);
    if (reader.observer != nullptr) {
        MappingRecord record;
        record.line = reader.record_line != 0 ? reader.record_line : reader.line;
        record.channel_field_too_long = channel_too_long;
        record.channel_field_spans_lines = reader.channel_spans_lines;
        record.has_output_field = has_output_field;
        if (reader.in_field_2) {
            record.channel_field = std::string_view(reader.channel_field, reader.channel_field_length);
            record.output_field = current_field(reader);
            record.output_field_too_long = reader.field_overlong;
            record.input_channel = reader.channel_reading;
        } else {
            record.channel_field = current_field(reader);
            if (!channel_too_long)
                record.input_channel = read_field(record.channel_field);
        }
        record.output = output;
        record.applied = applied;
        reader.observer->record(record);
    }
    start_record(reader);
}

// Field 1 is complete: its number is kept while field 2 is read.
void end_channel_field(MappingReader& reader)
{
    const FieldReading channel = read_field(current_field(reader));
    reader.input_channel = channel.value;
    if (reader.observer != nullptr) {
        reader.channel_reading = channel;
        std::copy(reader.field, reader.field + reader.field_length, reader.channel_field);
        reader.channel_field_length = reader.field_length;
        if (reader.record_line == 0)
            reader.record_line = reader.line;
    }
    reader.in_field_2 = true;
    reader.field_overlong = false;
    reader.field_length = 0;
}

// Where field 1's text starts, and whether it runs on past a line end.
void note_channel_character(MappingReader& reader, char c)
{
    if (c == '\n') {
        if (reader.record_line != 0)
            reader.channel_spans_lines = true;
    } else if (reader.record_line == 0 && !is_c_space(c)) {
        reader.record_line = reader.line;
    }
}

// One character after the text-mode translation.
void read_character(MappingReader& reader, char c, OutputMap& map)
{
    const char delimiter = reader.in_field_2 ? '\n' : ' ';
    if (reader.observer != nullptr && !reader.in_field_2)
        note_channel_character(reader, c);
    if (c != delimiter) {
        if (reader.field_length < MAX_FIELD_LENGTH)
            reader.field[reader.field_length++] = c;
        else
            reader.field_overlong = true;
    } else if (reader.in_field_2) {
        end_record(reader, true, map);
    } else if (reader.field_overlong) {
        // Field 2 of this record is never read: the record is dropped and
        // reading goes on after the space with the next record.
        end_record(reader, false, map);
    } else {
        end_channel_field(reader);
    }
    if (c == '\n' && reader.observer != nullptr)
        ++reader.line;
}

// The raw bytes before the text-mode translation, for an observer.
void note_raw_byte(MappingReader& reader, char byte)
{
    const std::size_t position = reader.bytes_seen++;
    if (position < 3 && position == reader.mark_bytes && byte == BYTE_ORDER_MARK[position]) {
        if (++reader.mark_bytes == 3)
            reader.observer->byte_order_mark();
    }
}

} // namespace

FieldReading read_field(std::string_view field)
{
    FieldReading reading;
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
    const std::size_t first_digit = p;
    for (; p < field.size(); ++p) {
        const int digit = digit_in_base(field[p], base);
        if (digit < 0)
            break;
        value = value * base + digit;
        if (value > BOUND)
            value = BOUND;
    }
    // Without a digit nothing is used, as strtol reports it.
    reading.used = p > first_digit ? p : 0;
    reading.base = base;
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        value = std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        value = std::numeric_limits<std::int32_t>::min();
    reading.value = static_cast<std::int32_t>(value);
    return reading;
}

std::int32_t convert_field(std::string_view field)
{
    return read_field(field).value;
}

bool field_reads_as_written(std::string_view field)
{
    const FieldReading reading = read_field(field);
    if (reading.used == 0)
        return false;
    for (std::size_t p = reading.used; p < field.size(); ++p) {
        if (!is_c_space(field[p]))
            return false;
    }
    // An octal number of more than the one digit 0 reads otherwise than
    // the decimal number it looks like.
    if (reading.base == 8) {
        std::size_t start = 0;
        while (start < field.size() && (is_c_space(field[start]) || field[start] == '+' || field[start] == '-'))
            ++start;
        return reading.used - start == 1;
    }
    return true;
}

void read_mapping_chunk(MappingReader& reader, std::string_view bytes, OutputMap& map)
{
    for (char byte : bytes) {
        if (reader.ended) {
            if (reader.observer != nullptr && !reader.end_reported) {
                reader.end_reported = true;
                reader.observer->text_after_end_byte(reader.line);
            }
            return;
        }
        if (reader.observer != nullptr)
            note_raw_byte(reader, byte);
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
    // nothing after it gives output 0 and is ignored. White space alone
    // after the last record is no record.
    if (reader.in_field_2)
        end_record(reader, true, map);
    else if (reader.observer != nullptr && (reader.record_line != 0 || reader.field_overlong))
        end_record(reader, false, map);
    start_record(reader);
}

bool mapping_done(const MappingReader& reader)
{
    return reader.ended && (reader.observer == nullptr || reader.end_reported);
}

void apply_mapping_text(std::string_view bytes, OutputMap& map, MappingObserver* observer)
{
    MappingReader reader;
    reader.observer = observer;
    read_mapping_chunk(reader, bytes, map);
    finish_mapping(reader, map);
}

bool load_output_map_from(const NativeString& path, OutputMap& map, MappingObserver* observer)
{
    MappingReader reader;
    reader.observer = observer;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        read_mapping_chunk(reader, chunk, map);
        return !mapping_done(reader);
    });
    if (opened)
        finish_mapping(reader, map);
    return opened;
}

bool file_beside_executable(std::string_view name, NativeString& path)
{
    if (!executable_path(path))
        return false;
    const std::size_t separator = path.rfind(PATH_SEPARATOR);
    if (separator != NativeString::npos)
        path.resize(separator);
    path.push_back(PATH_SEPARATOR);
    for (char c : name)
        path.push_back(static_cast<NativeString::value_type>(c));
    return true;
}

bool mapping_file_path(NativeString& path)
{
    return file_beside_executable(MAPPING_FILE_NAME, path);
}

void load_output_map(OutputMap& map)
{
    NativeString path;
    if (mapping_file_path(path))
        load_output_map_from(path, map);
}
