/*
 * Turns MAME's network bytes into records. read_mame_records splits the bytes into lines, keeping
 * the unfinished line and whether a CR came last in MameRecordReader between calls, and hands each
 * line to parse_mame_record. That splits at the first '=', trims both sides and picks the kind by
 * the name; a line it cannot read comes out as a skipped record.
 */
#include "serve/mame/mame_records.h"

#include "serve/text.h"

namespace {

// A decimal integer, a minus sign allowed, that fits 64 bits.
bool read_integer(std::string_view text, std::int64_t& value)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty())
        return false;
    std::uint64_t magnitude = 0;
    // A negative value may reach 2^63, so "-9223372036854775808" reads while "9223372036854775808"
    // fails.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks that magnitude * 10 + digit stays within limit before computing it.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    // The unsigned negation turns 2^63 into the 64-bit minimum.
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// A name MAME gives: printable, no spaces.
bool is_name(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '=')
            return false;
    }
    return true;
}

} // namespace

MameRecord parse_mame_record(std::string_view text)
{
    MameRecord record;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return record;
    const std::string_view name = trimmed(text.substr(0, equals));
    const std::string_view value = trimmed(text.substr(equals + 1));
    if (!is_name(name))
        return record;
    // The game's name is a word, not a number; "a=b" after the first '=' fails is_name and is
    // skipped.
    if (name == "mame_start") {
        if (!is_name(value))
            return record;
        record.kind = MameRecordKind::game_started;
        record.name = value;
        return record;
    }
    std::int64_t number = 0;
    if (!read_integer(value, number))
        return record;
    record.value = number;
    // The values of mame_stop and pause are kept in value; any other name is an output.
    if (name == "mame_stop") {
        record.kind = MameRecordKind::game_stopped;
    } else if (name == "pause") {
        record.kind = MameRecordKind::paused;
    } else {
        record.kind = MameRecordKind::output;
        record.name = name;
    }
    return record;
}

void read_mame_records(MameRecordReader& reader, std::string_view bytes,
                       const std::function<void(const MameRecord&)>& take)
{
    for (const char c : bytes) {
        // after_cr lasts across calls, so a CR ending one read and an LF starting the next still
        // count as one end.
        const bool lf_after_cr = c == '\n' && reader.after_cr;
        reader.after_cr = c == '\r';
        if (lf_after_cr)
            continue;
        if (c != '\r' && c != '\n') {
            // Past the limit, bytes are dropped and the record is marked, so a 2000-byte line
            // yields one skipped record at its end.
            if (reader.record.size() < MAX_MAME_RECORD)
                reader.record.push_back(c);
            else
                reader.overlong = true;
            continue;
        }
        // Blank lines yield nothing.
        if (reader.overlong)
            take(MameRecord{});
        else if (!reader.record.empty())
            take(parse_mame_record(reader.record));
        reader.record.clear();
        reader.overlong = false;
    }
}
