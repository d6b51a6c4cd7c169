/*
 * Checks the saved-state text format in both directions. Writing gives a header, an all line for
 * the unnamed state, a controller line for each name and an end line, and reading that text back
 * returns the same states. Writing drops names that cannot be kept, repeated names and entries
 * past the limit. Reading refuses any deviation whole, with an error naming the fault and an
 * emptied result.
 */
#include "serve/keeping/state_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An unnamed state, a named one with high and low bits set, and a path used as a name with mask
// zero.
const std::vector<SavedState> SOME = {{"", 3}, {"VOC0", 0x0001000000000001ULL}, {"/dev/hidraw3", 0}};

TEST(StateFile, WhatIsWrittenIsReadBack)
{
    const std::string text = state_file_text(SOME);
    // Cutting at the end line leaves out its count and hash, so only the readable lines are
    // compared.
    EXPECT_EQ(text.substr(0, text.rfind("end")), "setoutputs state 1\n"
                                                 "all 0000000000000003\n"
                                                 "controller 0001000000000001 VOC0\n"
                                                 "controller 0000000000000000 /dev/hidraw3\n");
    std::vector<SavedState> read;
    std::string error;
    ASSERT_TRUE(read_state_file_text(text, read, error)) << error;
    ASSERT_EQ(read.size(), SOME.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, SOME[i].name);
        EXPECT_EQ(read[i].mask, SOME[i].mask);
    }

    // Names that cannot be kept are left out, and no more states than the
    // limit are written.
    std::vector<SavedState> many = {{"a\nb", 1}, {std::string(MAX_SAVED_NAME + 1, 'x'), 1}, {"C0", 7}, {"", 1}, {"", 2}};
    for (std::size_t i = 0; i < MAX_SAVED_STATES + 5; ++i) {
        // Names run C0 onward with mask i; this C0 repeats the earlier C0 and is dropped, so C1
        // lands at index 2.
        SavedState state{"C", i};
        state.name += std::to_string(i);
        many.push_back(state);
    }
    // A name's second state, and every controller's, are left out too.
    ASSERT_TRUE(read_state_file_text(state_file_text(many), read, error)) << error;
    EXPECT_EQ(read.size(), MAX_SAVED_STATES);
    EXPECT_EQ(read[0].name, "C0");
    EXPECT_EQ(read[0].mask, 7u);
    EXPECT_EQ(read[1].name, "");
    EXPECT_EQ(read[1].mask, 1u);
    EXPECT_EQ(read[2].name, "C1");
}

TEST(StateFile, AnythingElseIsRefusedWhole)
{
    const std::string good = state_file_text(SOME);
    const std::string body = good.substr(0, good.rfind("end"));
    struct Case {
        std::string text;
        const char* error;
    };
    std::string flipped = good;
    // The header is 19 characters and "all " 4 more, so index 30 falls among the 16 hex digits of
    // the all line, and only the hash can catch the change.
    flipped[30] = flipped[30] == '0' ? '1' : '0';  // a bit of the all line
    // Masks need all 16 hex digits and refuse uppercase A; the end count refuses a leading zero;
    // names refuse tab and carriage return; a CRLF header reads as another version.
    const Case cases[] = {
        {"", "not a state file"},
        {"garbage\n", "not a state file"},
        {"setoutputs state 2\nend 0 0000000000000000\n", "a state file of another version"},
        {good.substr(0, good.size() - 1), "cut short"},
        {body, "cut short"},
        {good.substr(0, 40), "cut short"},
        {flipped, "damaged: its hash"},
        {good + "x", "more after the end line"},
        {good + "\n", "more after the end line"},
        {body + "end 2 0000000000000000\n", "the end line counts 2 states, the file has 3"},
        {body + "end 3\n", "line 5: a damaged end line"},
        {body + "end 03 0000000000000000\n", "line 5: a damaged end line"},
        {"setoutputs state 1\nall 3\n", "line 2: a damaged or second all line"},
        {"setoutputs state 1\nall 0000000000000003\nall 0000000000000003\n", "line 3: a damaged or second all"},
        {"setoutputs state 1\nall 000000000000000G\n", "line 2: a damaged"},
        {"setoutputs state 1\nall 000000000000000A\n", "line 2: a damaged"},
        {"setoutputs state 1\ncontroller 0000000000000000\n", "line 2: a damaged controller line"},
        {"setoutputs state 1\ncontroller 0000000000000000 \n", "line 2: a damaged controller line"},
        {"setoutputs state 1\ncontroller 0000000000000000 a\tb\n", "line 2: a damaged controller line"},
        {"setoutputs state 1\ncontroller 0000000000000000 a\rb\n", "line 2: a damaged controller line"},
        {"setoutputs state 1\ncontroller 0000000000000000 A\ncontroller 0000000000000001 A\n",
         "line 3: a controller named twice"},
        {"setoutputs state 1\r\nend 0 0000000000000000\n", "a state file of another version"},
        {"setoutputs state 1\nlamp 0000000000000000 A\n", "line 2: not a line of a state file"},
        {std::string(MAX_STATE_FILE + 1, 'x'), "longer than"},
    };
    for (const Case& c : cases) {
        // Starts non-empty, so each case also shows that a refused read clears the output.
        std::vector<SavedState> read = {{"left over", 1}};
        std::string error;
        EXPECT_FALSE(read_state_file_text(c.text, read, error)) << c.text;
        // rfind at position 0 checks that the error begins with the expected prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
        EXPECT_TRUE(read.empty()) << c.text;
    }
    // A file of more states than any server writes.
    std::string many = "setoutputs state 1\n";
    // MAX_SAVED_STATES + 1 controller lines and no end line: the count limit is reported before
    // the missing end line.
    for (std::size_t i = 0; i <= MAX_SAVED_STATES; ++i)
        many += "controller 0000000000000000 C" + std::to_string(i) + "\n";
    std::vector<SavedState> read;
    std::string error;
    EXPECT_FALSE(read_state_file_text(many, read, error));
    EXPECT_EQ(error, "more than 1024 states");
}

} // namespace
