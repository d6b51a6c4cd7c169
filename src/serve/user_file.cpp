#include "serve/user_file.h"

#include <algorithm>

#include "serve/text.h"
#include "serve/text_excerpt.h"

namespace {

// A `[NAME]` line: the section's name, or empty with the fault.
std::string_view section_name(std::string_view line, UserLineFault& fault)
{
    if (line.back() != ']') {
        fault = UserLineFault::bad_section;
        return std::string_view();
    }
    const std::string_view name = trimmed(line.substr(1, line.size() - 2), LINE_SPACE);
    if (name.empty()) {
        fault = UserLineFault::empty_section;
        return std::string_view();
    }
    if (user_line_words(name).size() != 1 || name.find_first_of("[]") != std::string_view::npos) {
        fault = UserLineFault::bad_section;
        return std::string_view();
    }
    return name;
}

} // namespace

void read_user_lines(std::string_view text, const UserFileFormat& format, const UserLineTaker& take,
                     const UserLineFaultTaker& fault)
{
    // Windows Notepad may begin a UTF-8 file with a byte-order mark.
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    if (text.starts_with(BYTE_ORDER_MARK))
        text.remove_prefix(BYTE_ORDER_MARK.size());
    std::string_view section;  // empty: none yet, or a faulty one
    UserLineNumber number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view whole = trimmed(line, LINE_SPACE);
        line = trimmed(line.substr(0, line.find('#')), LINE_SPACE);
        if (line.empty())
            continue;
        if (format.sections && line.front() == '[') {
            UserLineFault problem = UserLineFault::bad_section;
            section = section_name(line, problem);
            if (section.empty())
                fault(number, problem, whole);
            continue;
        }
        if (format.sections && section.empty()) {
            fault(number, UserLineFault::outside_section, whole);
            continue;
        }
        UserLine taken;
        taken.number = number;
        taken.text = whole;
        taken.section = section;
        taken.words = user_line_words(line);
        if (format.controllers && taken.words.back().front() == '@') {
            if (taken.words.back().size() == 1) {
                fault(number, UserLineFault::bad_controller, whole);
                continue;
            }
            taken.controller = taken.words.back().substr(1);
            taken.words.pop_back();
        }
        take(taken);
    }
}

std::vector<std::string_view> user_line_words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (true) {
        const std::size_t begin = text.find_first_not_of(LINE_SPACE);
        if (begin == std::string_view::npos)
            return words;
        text.remove_prefix(begin);
        const std::size_t length = std::min(text.find_first_of(LINE_SPACE), text.size());
        words.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string user_line_fault_text(UserLineNumber number, std::string_view why, std::string_view text)
{
    return "line " + std::to_string(number) + ": " + std::string(why) + ": " + text_excerpt(text);
}

UserFileRead read_user_file(const NativeString& path, std::size_t max_size, std::string& text)
{
    text.clear();
    bool too_big = false;
    const bool opened = read_file_shared(path, [&](std::string_view chunk) {
        if (chunk.size() > max_size - text.size()) {
            too_big = true;
            return false;
        }
        text.append(chunk);
        return true;
    });
    if (!opened)
        return UserFileRead::missing;
    if (too_big) {
        text.clear();
        return UserFileRead::too_big;
    }
    return UserFileRead::read;
}
