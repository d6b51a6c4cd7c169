// The line format every file people write for the server shares: what each
// file's reader is handed, and the faults of the format, each with its line.
#include "serve/user_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* fault_name(UserLineFault fault)
{
    switch (fault) {
    case UserLineFault::outside_section: return "outside_section";
    case UserLineFault::empty_section: return "empty_section";
    case UserLineFault::bad_section: return "bad_section";
    case UserLineFault::bad_controller: return "bad_controller";
    }
    return "?";
}

// One entry per line handed on or fault told, in file order:
// "N [SECTION] WORD|WORD @CONTROLLER <TEXT>" or "N fault: <TEXT>".
std::vector<std::string> read_lines(std::string_view text, const UserFileFormat& format)
{
    std::vector<std::string> seen;
    read_user_lines(
        text, format,
        [&](const UserLine& line) {
            std::string shown = std::to_string(line.number) + " [" + std::string(line.section) + "] ";
            for (std::size_t i = 0; i < line.words.size(); ++i)
                shown.append(i == 0 ? "" : "|").append(line.words[i]);
            if (!line.controller.empty())
                shown.append(" @").append(line.controller);
            seen.push_back(shown + " <" + std::string(line.text) + ">");
        },
        [&](UserLineNumber number, UserLineFault fault, std::string_view line) {
            seen.push_back(std::to_string(number) + " " + fault_name(fault) + ": <" + std::string(line) + ">");
        });
    return seen;
}

constexpr UserFileFormat PLAIN{};
constexpr UserFileFormat SECTIONS_AND_CONTROLLERS{true, true};

TEST(UserFile, LinesAndFaultsOfEachFormat)
{
    const struct {
        const char* name;
        const char* text;
        UserFileFormat format;
        std::vector<std::string> seen;
    } cases[] = {
        {"comments, blanks and CR LF", "# a comment\r\n\r\n  VOC1\t65  16 # the rest\r\n \t\nVOC2 1", PLAIN,
         {"3 [] VOC1|65|16 <VOC1\t65  16 # the rest>", "5 [] VOC2|1 <VOC2 1>"}},
        {"a UTF-8 byte-order mark before the first line, as Notepad writes it",
         "\xEF\xBB\xBF[*]\r\nled0 1\n", SECTIONS_AND_CONTROLLERS, {"2 [*] led0|1 <led0 1>"}},
        {"without sections a bracket is a word", "[x] 1\n", PLAIN, {"1 [] [x]|1 <[x] 1>"}},
        {"without controllers @ is a word", "a 1 @VOC1\n", PLAIN, {"1 [] a|1|@VOC1 <a 1 @VOC1>"}},
        {"lines belong to the section above them",
         "[*]\nled0 1.1\n[ pacman ] # ROM name\nstart1 3 @VOC1\n", SECTIONS_AND_CONTROLLERS,
         {"2 [*] led0|1.1 <led0 1.1>", "4 [pacman] start1|3 @VOC1 <start1 3 @VOC1>"}},
        {"a line before any section", "led0 1\n[*]\nled1 2", SECTIONS_AND_CONTROLLERS,
         {"1 outside_section: <led0 1>", "3 [*] led1|2 <led1 2>"}},
        {"faulty sections, and the lines after them",
         "[*]\n[]\nled0 1\n[a b]\nled1 1\n[pac\nled2 1\n[a]b]\n[ok]\nled3 1", SECTIONS_AND_CONTROLLERS,
         {"2 empty_section: <[]>", "3 outside_section: <led0 1>", "4 bad_section: <[a b]>",
          "5 outside_section: <led1 1>", "6 bad_section: <[pac>", "7 outside_section: <led2 1>",
          "8 bad_section: <[a]b]>", "10 [ok] led3|1 <led3 1>"}},
        {"@ alone names no controller", "[*]\nled0 1 @ # none\n@VOC1\n", SECTIONS_AND_CONTROLLERS,
         {"2 bad_controller: <led0 1 @ # none>", "3 [*]  @VOC1 <@VOC1>"}},
        {"only the last word names a controller", "[*]\nled0 @VOC1 1\n", SECTIONS_AND_CONTROLLERS,
         {"2 [*] led0|@VOC1|1 <led0 @VOC1 1>"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_lines(c.text, c.format), c.seen) << c.name;
}

TEST(UserFile, AFaultNamesItsLineAndShowsItPrintable)
{
    EXPECT_EQ(user_line_fault_text(12, "an output outside 1 to 32", "led0 33\x01"),
              "line 12: an output outside 1 to 32: led0 33?");
    EXPECT_EQ(user_line_fault_text(3, "why", std::string(70, 'x')), "line 3: why: " + std::string(60, 'x') + "...");
}

} // namespace
