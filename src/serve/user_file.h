// The line format of the files people write for setoutputs-serve
// (MameOutputs.txt, DmxOutputs.txt), read in one place: each file's own
// reader is handed lines of words and adds only what its words mean.
//
//   # a comment runs to the end of its line
//   [SECTION]               # with sections: the lines below belong to it
//   WORD WORD @CONTROLLER   # with controllers: a last word @NAME names one
//
// A leading UTF-8 byte-order mark, blank lines and CR LF are fine; words
// are split at spaces and tabs. A faulty line drives nothing and is told as
// `line N: why: the line`; the rest of the file is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"

// A line of a file, from 1.
using UserLineNumber = std::uint64_t;

struct UserFileFormat {
    // `[NAME]` lines begin sections, and every other line belongs to one.
    bool sections = false;
    // A last word `@NAME` names a controller (serial number or path).
    bool controllers = false;
};

// A line with words, as the file's own reader is handed it.
struct UserLine {
    UserLineNumber number = 0;
    std::string_view text;                // the whole line trimmed, comment and all: what a fault shows
    std::string_view section;             // with sections: the name of the one it is in
    std::vector<std::string_view> words;  // without the comment and the @CONTROLLER word
    std::string_view controller;          // with controllers: the name after `@`; empty when none
};

// The faults of the format itself; a file's reader tells them in its own
// terms.
enum class UserLineFault {
    outside_section,  // a line before any section, or after a faulty one
    empty_section,    // [] or [ ]
    bad_section,      // a section name with spaces or brackets, or no closing ]
    bad_controller,   // `@` with no name
};

using UserLineTaker = std::function<void(const UserLine& line)>;
using UserLineFaultTaker = std::function<void(UserLineNumber number, UserLineFault fault, std::string_view text)>;

// Hands each line with words to `take` and each fault of the format to
// `fault`, in file order; blank and comment lines, and section lines, to
// neither.
void read_user_lines(std::string_view text, const UserFileFormat& format, const UserLineTaker& take,
                     const UserLineFaultTaker& fault);

// The words of `text`, split at spaces, tabs and the other blanks of a line.
std::vector<std::string_view> user_line_words(std::string_view text);

// True for one or more of 0 to 9 and nothing else.
bool all_digits(std::string_view text);

// "line 12: why: the line", the line shown printable and cut short.
std::string user_line_fault_text(UserLineNumber number, std::string_view why, std::string_view text);

enum class UserFileRead { read, missing, too_big };

// The text of the file at `path`, read as setoutputs reads its mapping file
// (shared with other programs, a regular file only), up to `max_size`
// bytes; none when it is larger.
UserFileRead read_user_file(const NativeString& path, std::size_t max_size, std::string& text);
