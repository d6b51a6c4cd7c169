#include "serve/keeping/state_file.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace {

constexpr std::string_view FIRST_LINE = "setoutputs state 1";
constexpr std::string_view ANY_VERSION = "setoutputs state ";

std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string hex16(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Exactly 16 lower-case hexadecimal digits.
bool read_hex16(std::string_view text, std::uint64_t& value)
{
    if (text.size() != 16)
        return false;
    value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
}

// A count in decimal without leading zeros, at most MAX_SAVED_STATES + 1.
bool read_count(std::string_view text, std::size_t& count)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

} // namespace

std::string state_file_text(const std::vector<SavedState>& states)
{
    std::string text(FIRST_LINE);
    text += '\n';
    std::size_t lines = 0;
    std::set<std::string_view> names;
    bool has_all = false;
    for (const SavedState& state : states) {
        if (lines == MAX_SAVED_STATES)
            break;
        // A second line of one name would make the file unreadable.
        if (state.name.empty() && !has_all)
            text += "all " + hex16(state.mask) + "\n";
        else if (!state.name.empty() && savable_name(state.name) && names.insert(state.name).second)
            text += "controller " + hex16(state.mask) + " " + state.name + "\n";
        else
            continue;
        has_all = has_all || state.name.empty();
        ++lines;
    }
    return text + "end " + std::to_string(lines) + " " + hex16(fnv1a(text)) + "\n";
}

bool read_state_file_text(std::string_view text, std::vector<SavedState>& states, std::string& error)
{
    states.clear();
    const auto fail = [&](const std::string& why) {
        states.clear();
        error = why;
        return false;
    };
    if (text.size() > MAX_STATE_FILE)
        return fail("longer than " + std::to_string(MAX_STATE_FILE) + " bytes");
    const std::size_t first_end = text.find('\n');
    const std::string_view first = text.substr(0, first_end);
    if (first != FIRST_LINE) {
        if (first.substr(0, ANY_VERSION.size()) == ANY_VERSION)
            return fail("a state file of another version: \"" + std::string(first.substr(0, 40)) + "\"");
        return fail("not a state file of setoutputs-serve");
    }
    std::size_t at = first_end + 1;
    std::set<std::string_view> names;
    bool has_all = false;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            return fail("cut short: no end line");
        const std::string_view line = text.substr(at, end - at);
        const std::string where = "line " + std::to_string(states.size() + 2);
        std::uint64_t mask = 0;
        if (line.substr(0, 4) == "end ") {
            const std::size_t space = line.find(' ', 4);
            std::size_t count = 0;
            std::uint64_t hash = 0;
            if (space == std::string_view::npos || !read_count(line.substr(4, space - 4), count) ||
                !read_hex16(line.substr(space + 1), hash))
                return fail(where + ": a damaged end line");
            if (count != states.size())
                return fail("the end line counts " + std::to_string(count) + " states, the file has " +
                            std::to_string(states.size()));
            if (hash != fnv1a(text.substr(0, at)))
                return fail("damaged: its hash does not match");
            if (end + 1 != text.size())
                return fail("more after the end line");
            return true;
        }
        if (states.size() == MAX_SAVED_STATES)
            return fail("more than " + std::to_string(MAX_SAVED_STATES) + " states");
        if (line.substr(0, 4) == "all ") {
            if (has_all || !read_hex16(line.substr(4), mask))
                return fail(where + ": a damaged or second all line");
            has_all = true;
            states.push_back(SavedState{"", mask});
        } else if (line.substr(0, 11) == "controller ") {
            const std::string_view name = line.size() > 28 ? line.substr(28) : std::string_view();
            if (line.size() < 29 || line[27] != ' ' || !read_hex16(line.substr(11, 16), mask) || !savable_name(name))
                return fail(where + ": a damaged controller line");
            if (!names.insert(name).second)
                return fail(where + ": a controller named twice");
            states.push_back(SavedState{std::string(name), mask});
        } else {
            return fail(where + ": not a line of a state file");
        }
        at = end + 1;
    }
}
