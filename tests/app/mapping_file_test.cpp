#include "app/mapping_file.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../temporary_folder.h"

namespace {

// Input channel → output, both 1-based, that differ from the identity.
using Overrides = std::vector<std::pair<int, int>>;

OutputMap map_with(const Overrides& overrides)
{
    OutputMap map;
    reset_output_map(map);
    for (auto [channel, output] : overrides)
        map[channel - 1] = output - 1;
    return map;
}

struct MappingCase {
    const char* name;
    std::string content;
    Overrides overrides;
};

const MappingCase MAPPING_CASES[] = {
    {"empty file", "", {}},
    {"one line", "3 17\n", {{3, 17}}},
    {"no final line break", "3 17", {{3, 17}}},
    {"CR LF", "3 17\r\n4 5\r\n", {{3, 17}, {4, 5}}},
    {"CR at the very end", "3 17\r", {{3, 17}}},
    {"CR CR LF keeps one CR", "3 17\r\r\n4 5\n", {{3, 17}, {4, 5}}},
    {"lone CR inside field 2", "3 1\r7\n", {{3, 1}}},
    {"space at line start", " 3 17\n", {}},
    {"line without space swallows the next", "56\n7 9\n", {}},
    {"field 1 across a line break", "5\n7 9\n", {{5, 9}}},
    {"empty line between records", "1 2\n\n3 4\n", {{1, 2}, {3, 4}}},
    {"leading line breaks", "\n\n3 17", {{3, 17}}},
    {"tab is no separator", "3\t17\n4 5\n", {{3, 5}}},
    {"UTF-8 byte-order mark loses the first record", "\xEF\xBB\xBF" "3 17\n4 5\n", {{4, 5}}},
    {"later record overrides", "1 2\n1 5\n", {{1, 5}}},
    {"two channels to one output", "1 5\n2 5\n", {{1, 5}, {2, 5}}},
    {"trailing field 1 alone", "3 17\n4", {{3, 17}}},
    {"hexadecimal", "0x1F 0X20", {{31, 32}}},
    {"octal", "010 5", {{8, 5}}},
    {"octal stops at 8", "08 5", {}},
    {"octal output", "3 017", {{3, 15}}},
    {"0x without digits", "0x 5\n", {}},
    {"signs", "+3 +17\n-1 4\n", {{3, 17}}},
    {"channel 33", "33 1", {}},
    {"channel 0", "0 4", {}},
    {"output 33", "5 33", {}},
    {"field 2 runs to the line end", "5 6 7", {{5, 6}}},
    {"numbers past 32 bits clamp, never wrap", "4294967299 4294967297\n-4294967295 1\n", {}},
    {"0x1A ends the file", "3 17\x1A" "4 5\n", {{3, 17}}},
    {"0x1A inside a field", "3 1\x1A" "7\n", {{3, 1}}},
    {"15 characters are kept", "3 000000000000017\n", {{3, 15}}},
    {"16th character of field 2 is dropped", "3 0000000000000017\n", {{3, 1}}},
    {"16-character field 1 drops its record", "0000000000000003 9\n4 5\n", {{9, 5}}},
    {"overlong field 2: first 15 characters", "3 1              9\n4 5\n", {{3, 1}, {4, 5}}},
    {"overlong field 1: record dropped, reading goes on after its space",
     "1 2\n000000000000000003 9\n4 5\n", {{1, 2}, {9, 5}}},
    {"NUL byte ends the number", std::string("3 1\0" "7\n", 6), {{3, 1}}},
};

TEST(MappingFile, ContentGivesMap)
{
    for (const MappingCase& c : MAPPING_CASES) {
        OutputMap map;
        reset_output_map(map);
        apply_mapping_text(c.content, map);
        EXPECT_EQ(map, map_with(c.overrides)) << c.name;

        // Read in one-byte chunks, as a file may arrive: the same map.
        OutputMap chunked;
        reset_output_map(chunked);
        MappingReader reader;
        for (char byte : c.content)
            read_mapping_chunk(reader, std::string_view(&byte, 1), chunked);
        finish_mapping(reader, chunked);
        EXPECT_EQ(chunked, map) << c.name << " (byte by byte)";
    }
}

// Writes down what the reader tells an observer, one line per event.
class RecordingObserver : public MappingObserver {
public:
    void record(const MappingRecord& r) override
    {
        std::string line = "L";
        line += std::to_string(r.line) + " " + std::to_string(r.input_channel.value) + "->"
                + std::to_string(r.output.value) + (r.applied ? " applied" : " ignored");
        if (r.channel_field_too_long)
            line += " long1";
        if (r.output_field_too_long)
            line += " long2";
        if (r.channel_field_spans_lines)
            line += " spans";
        if (!r.has_output_field)
            line += " no2";
        events.push_back(line);
    }
    void byte_order_mark() override { events.push_back("bom"); }
    void text_after_end_byte(LineNumber line) override
    {
        std::string event = "after-end L";
        event += std::to_string(line);
        events.push_back(event);
    }

    std::vector<std::string> events;
};

TEST(MappingFile, ObserverHearsEachRecordWithItsLine)
{
    struct RecordCase {
        const char* name;
        std::string content;
        std::vector<std::string> events;
    };
    const RecordCase cases[] = {
        {"channel outside 1..32", "3 17\n33 1\n", {"L1 3->17 applied", "L2 33->1 ignored"}},
        {"output outside 1..32", "5 33", {"L1 5->33 ignored"}},
        {"field 1 past 15 characters", "1 2\n0000000000000003 9\n4 5\n",
         {"L1 1->2 applied", "L2 0->0 ignored long1 no2", "L2 9->5 applied spans"}},
        {"field 2 past 15 characters", "3 0000000000000017\n", {"L1 3->1 applied long2"}},
        {"later record for the same channel", "1 2\r\n1 5\r\n", {"L1 1->2 applied", "L2 1->5 applied"}},
        {"byte-order mark", "\xEF\xBB\xBF" "3 17\n4 5\n", {"bom", "L1 0->17 ignored", "L2 4->5 applied"}},
        {"no byte-order mark without all three bytes", "\xEF\xBB" "3 17\n", {"L1 0->17 ignored"}},
        {"field 1 runs across a line break", "56\n7 9\n4 5\n", {"L1 56->9 ignored spans", "L3 4->5 applied"}},
        {"text after 0x1A", "3 17\n\x1A" "4 5\n", {"L1 3->17 applied", "after-end L2"}},
        {"0x1A at the very end", "3 17\n\x1A", {"L1 3->17 applied"}},
        {"empty lines before a record", "1 2\n\n\n3 4", {"L1 1->2 applied", "L4 3->4 applied"}},
        {"field 1 alone at the end", "3 17\n4", {"L1 3->17 applied", "L2 4->0 ignored no2"}},
        {"line breaks alone at the end", "3 17\n\n\n", {"L1 3->17 applied"}},
        {"space at line start", "1 1\n 3 17", {"L1 1->1 applied", "L2 0->3 ignored"}},
    };
    for (const RecordCase& c : cases) {
        RecordingObserver whole;
        OutputMap map;
        reset_output_map(map);
        apply_mapping_text(c.content, map, &whole);
        EXPECT_EQ(whole.events, c.events) << c.name;

        RecordingObserver chunked;
        OutputMap chunked_map;
        reset_output_map(chunked_map);
        MappingReader reader;
        reader.observer = &chunked;
        for (char byte : c.content)
            read_mapping_chunk(reader, std::string_view(&byte, 1), chunked_map);
        finish_mapping(reader, chunked_map);
        EXPECT_EQ(chunked.events, c.events) << c.name << " (byte by byte)";
    }
}

// A file of more than 2^31 line feeds, from where its count passes that:
// the lines go on counting up.
TEST(MappingFile, LinesPastTwoToTheThirtyFirst)
{
    RecordingObserver observer;
    OutputMap map;
    reset_output_map(map);
    MappingReader reader;
    reader.observer = &observer;
    reader.line = (LineNumber{1} << 31) - 1;
    read_mapping_chunk(reader, "\n\n3 17\n\x1A" "4 5\n", map);
    finish_mapping(reader, map);
    const std::vector<std::string> expected = {"L2147483649 3->17 applied", "after-end L2147483650"};
    EXPECT_EQ(observer.events, expected);
}

TEST(MappingFile, ObservingChangesNoMap)
{
    for (const MappingCase& c : MAPPING_CASES) {
        OutputMap observed;
        reset_output_map(observed);
        RecordingObserver observer;
        apply_mapping_text(c.content, observed, &observer);
        EXPECT_EQ(observed, map_with(c.overrides)) << c.name;
    }
}

TEST(MappingFile, FieldsThatReadOtherwiseThanTheyLook)
{
    const std::pair<const char*, bool> cases[] = {
        {"17", true}, {" +17 ", true}, {"0x1F", true}, {"0", true}, {"\n7", true},
        {"010", false}, {"08", false}, {"6 7", false}, {"1.5", false}, {"", false}, {"x", false},
    };
    for (const auto& [field, as_written] : cases)
        EXPECT_EQ(field_reads_as_written(field), as_written) << field;
}

TEST(MappingFile, NumbersConvertLikeStrtolClampedTo32Bits)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"", 0}, {"  \t\n+17x", 17}, {"-0x7fffffff", -2147483647}, {"0x80000000", 2147483647},
        {"-2147483649", -2147483647 - 1}, {"099", 0}, {"0X", 0}, {"077", 63},
        {"99999999999999999999999999999999", 2147483647},
    };
    for (const auto& [field, value] : cases)
        EXPECT_EQ(convert_field(field), value) << field;
}

TEST(MappingFile, EntriesStayInRangeOnAnyBytes)
{
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content.push_back(static_cast<char>((i * 7919 + i / 13) & 0xFF));
    OutputMap map;
    reset_output_map(map);
    apply_mapping_text(content, map);
    for (std::int32_t entry : map) {
        EXPECT_GE(entry, 0);
        EXPECT_LT(entry, MAX_CHANNELS);
    }
}

class MappingFileOnDisk : public ::testing::Test {
protected:
    TemporaryFolder folder_{"setoutputs-mapping-"};
    const std::filesystem::path& directory_ = folder_.path();

    static void write_file(const std::filesystem::path& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    // The identity map after reading a mapping file of this content.
    OutputMap load_content(const std::string& content) const
    {
        const auto path = directory_ / "OutputsMapping.txt";
        write_file(path, content);
        OutputMap map;
        reset_output_map(map);
        load_output_map_from(path.native(), map);
        return map;
    }

};

TEST_F(MappingFileOnDisk, FileIsRead)
{
    EXPECT_EQ(load_content("3 17\r\n1 5\r\n2 5"), map_with({{3, 17}, {1, 5}, {2, 5}}));
}

TEST_F(MappingFileOnDisk, MissingFileOrDirectoryLeavesTheMap)
{
    std::filesystem::create_directory(directory_ / "OutputsMapping.txt");
    for (const auto& path : {directory_ / "OutputsMapping.txt", directory_ / "missing.txt"}) {
        OutputMap map = map_with({{1, 2}});
        load_output_map_from(path.native(), map);
        EXPECT_EQ(map, map_with({{1, 2}})) << path;
    }
}

TEST_F(MappingFileOnDisk, DirectoryWithNonAsciiName)
{
    const auto directory = directory_ / std::filesystem::path(u8"Ausgänge \u51fa\u529b");
    std::filesystem::create_directory(directory);
    write_file(directory / "OutputsMapping.txt", "4 9\n");
    OutputMap map;
    reset_output_map(map);
    load_output_map_from((directory / "OutputsMapping.txt").native(), map);
    EXPECT_EQ(map, map_with({{4, 9}}));
}

TEST_F(MappingFileOnDisk, TenMebibytesOfRandomBytes)
{
    // Without the byte 0x1A, which would end the file within its first few
    // hundred bytes. Two lines end whatever record is under way, and the
    // last record shows that the reader got to the end.
    std::string content(10 << 20, '\0');
    std::mt19937 random(12);
    for (char& c : content) {
        do
            c = static_cast<char>(random());
        while (c == 0x1A);
    }
    content += " \n \n5 6\n";
    // Read from disk in chunks, the same as read whole from memory.
    OutputMap expected;
    reset_output_map(expected);
    apply_mapping_text(content, expected);
    EXPECT_EQ(expected[4], 5);
    const OutputMap map = load_content(content);
    EXPECT_EQ(map, expected);
    for (std::int32_t entry : map) {
        EXPECT_GE(entry, 0);
        EXPECT_LT(entry, MAX_CHANNELS);
    }
}

TEST_F(MappingFileOnDisk, HundredThousandLines)
{
    std::string content;
    OutputMap expected;
    reset_output_map(expected);
    for (int i = 0; i < 100000; ++i) {
        const int channel = i % 40;
        const int output = (i * 3) % 40;
        content += std::to_string(channel) + " " + std::to_string(output) + "\r\n";
        if (channel >= 1 && channel <= 32 && output >= 1 && output <= 32)
            expected[channel - 1] = output - 1;
    }
    EXPECT_EQ(load_content(content), expected);
}

} // namespace
