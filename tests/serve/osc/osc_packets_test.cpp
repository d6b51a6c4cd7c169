#include "serve/osc/osc_packets.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

void add_u32(Bytes& bytes, std::uint32_t value)
{
    for (const int shift : {24, 16, 8, 0})
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void add_string(Bytes& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(bytes.size() + 4 - text.size() % 4, 0);
}

// An argument as the test writes it: its type tag, and for the types with
// data its value as text.
struct Arg {
    char type;
    std::string value;
};

Bytes message(const std::string& address, const std::vector<Arg>& arguments)
{
    Bytes bytes;
    add_string(bytes, address);
    std::string types = ",";
    for (const Arg& argument : arguments)
        types.push_back(argument.type);
    add_string(bytes, types);
    for (const Arg& argument : arguments) {
        switch (argument.type) {
        case 'i':
            add_u32(bytes, static_cast<std::uint32_t>(std::stoi(argument.value)));
            break;
        case 'f':
            add_u32(bytes, std::bit_cast<std::uint32_t>(std::stof(argument.value)));
            break;
        case 'h':
        case 'd': {
            const std::uint64_t bits = argument.type == 'h'
                                           ? static_cast<std::uint64_t>(std::stoll(argument.value))
                                           : std::bit_cast<std::uint64_t>(std::stod(argument.value));
            add_u32(bytes, static_cast<std::uint32_t>(bits >> 32));
            add_u32(bytes, static_cast<std::uint32_t>(bits));
            break;
        }
        case 's':
        case 'S':
            add_string(bytes, argument.value);
            break;
        case 'b':
            add_u32(bytes, static_cast<std::uint32_t>(argument.value.size()));
            bytes.insert(bytes.end(), argument.value.begin(), argument.value.end());
            bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
            break;
        default:
            break;
        }
    }
    return bytes;
}

Bytes bundle(const std::vector<Bytes>& elements)
{
    Bytes bytes;
    add_string(bytes, "#bundle");
    add_u32(bytes, 0);
    add_u32(bytes, 1);  // "at once"
    for (const Bytes& element : elements) {
        add_u32(bytes, static_cast<std::uint32_t>(element.size()));
        bytes.insert(bytes.end(), element.begin(), element.end());
    }
    return bytes;
}

Bytes joined(Bytes bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t count)
{
    bytes.resize(bytes.size() - count);
    return bytes;
}

Bytes nested(int depth)
{
    Bytes bytes = message("/setoutputs/1/1", {{'i', "1"}});
    for (int i = 0; i < depth; ++i)
        bytes = bundle({bytes});
    return bytes;
}

TEST(OscPackets, ReadsMessagesAndBundlesAndRefusesTheRest)
{
    struct Case {
        const char* name;
        Bytes datagram;
        OscFault fault;
        std::vector<std::string> addresses;  // with their type tags, when read
    };
    const Bytes one = message("/setoutputs/17/1", {{'i', "1"}});
    Bytes bad_padding = message("/a", {{'i', "1"}});
    bad_padding[3] = 'x';
    Bytes odd_tag = message("/setoutputs/1/1", {{'i', "1"}});
    odd_tag[odd_tag.size() - 4 - 4 + 1] = 'x';
    Bytes long_blob = message("/x", {{'b', std::string(16, 'b')}});
    long_blob[8 + 3] = 200;  // the blob's size, past the end
    Bytes bad_length = bundle({one});
    bad_length[19] = 6;
    const Case cases[] = {
        {"every type", message("/a", {{'i', "-3"}, {'h', "5000000000"}, {'f', "0.5"}, {'d', "2.5"}, {'s', "abc"},
                                     {'S', "sym"}, {'T', ""}, {'F', ""}, {'N', ""}, {'I', ""}, {'b', "xyz"}}),
         OscFault::none, {"/a ihfdsSTFNIb"}},
        {"no arguments", message("/setoutputs/refresh", {}), OscFault::none, {"/setoutputs/refresh "}},
        {"a bundle in order", bundle({one, message("/b", {{'s', "x"}})}), OscFault::none,
         {"/setoutputs/17/1 i", "/b s"}},
        {"bundles within bundles", bundle({bundle({one}), bundle({})}), OscFault::none, {"/setoutputs/17/1 i"}},
        {"nested as deep as taken", nested(MAX_OSC_BUNDLE_DEPTH), OscFault::none, {"/setoutputs/1/1 i"}},
        {"nested deeper", nested(MAX_OSC_BUNDLE_DEPTH + 1), OscFault::too_deep, {}},
        {"empty", Bytes{}, OscFault::not_osc, {}},
        {"not OSC", Bytes{'h', 'e', 'l', 'o'}, OscFault::not_osc, {}},
        {"no type tags", cut(one, 8), OscFault::cut_short, {}},
        {"type tags that are none", joined(cut(one, 8), Bytes{'x', 'i', 0, 0}), OscFault::not_osc, {}},
        {"a size not a multiple of 4", cut(one, 1), OscFault::not_osc, {}},
        {"cut short in an argument", cut(message("/a", {{'d', "1"}}), 4), OscFault::cut_short, {}},
        {"cut short in a string", cut(message("/a", {{'s', "abcdefg"}}), 4), OscFault::cut_short, {}},
        {"a blob longer than the datagram", long_blob, OscFault::cut_short, {}},
        {"trailing bytes", joined(one, Bytes{0, 0, 0, 1}), OscFault::trailing_bytes, {}},
        {"padding that is not NUL", bad_padding, OscFault::not_osc, {}},
        {"an unknown type tag", odd_tag, OscFault::unknown_type, {}},
        {"an array", message("/a", {{'[', ""}, {']', ""}}), OscFault::unknown_type, {}},
        {"a bundle cut short", cut(bundle({one}), 4), OscFault::cut_short, {}},
        {"a bundle element's size past the end", joined(bundle({}), Bytes{0, 0, 1, 0}), OscFault::cut_short, {}},
        {"a bundle element's size not a multiple of 4", bad_length, OscFault::not_osc, {}},
        {"a bundle's bad message refuses all", bundle({one, cut(one, 4)}), OscFault::cut_short, {}},
        {"an address without a slash", message("setoutputs/1/1", {{'i', "1"}}), OscFault::not_osc, {}},
        {"over 8 KiB", message("/a", {{'s', std::string(MAX_OSC_DATAGRAM, 'a')}}), OscFault::too_long, {}},
        {"8 KiB", message("/a", {{'s', std::string(MAX_OSC_DATAGRAM - 9, 'a')}}), OscFault::none, {"/a s"}},
    };
    for (const Case& c : cases) {
        std::vector<OscMessage> messages;
        OscFault fault = OscFault::none;
        const bool read = read_osc_packet(c.datagram.data(), c.datagram.size(), messages, fault);
        EXPECT_EQ(read, c.fault == OscFault::none) << c.name;
        EXPECT_EQ(fault, c.fault) << c.name << ": " << osc_fault_text(fault);
        std::vector<std::string> addresses;
        for (const OscMessage& m : messages) {
            std::string text = m.address + " ";
            for (const OscArgument& argument : m.arguments)
                text.push_back(argument.type);
            addresses.push_back(text);
        }
        EXPECT_EQ(addresses, c.addresses) << c.name;
    }
}

TEST(OscPackets, ReadsEachTypesValue)
{
    const Bytes datagram = message("/a", {{'i', "-3"}, {'h', "5000000000"}, {'f', "0.25"}, {'d', "-2.5"},
                                          {'s', "abcd"}, {'b', "xyz"}});
    std::vector<OscMessage> messages;
    OscFault fault = OscFault::none;
    ASSERT_TRUE(read_osc_packet(datagram.data(), datagram.size(), messages, fault));
    const std::vector<OscArgument>& arguments = messages.at(0).arguments;
    EXPECT_EQ(arguments.at(0).integer, -3);
    EXPECT_EQ(arguments.at(1).integer, 5000000000);
    EXPECT_EQ(arguments.at(2).number, 0.25);
    EXPECT_EQ(arguments.at(3).number, -2.5);
    EXPECT_EQ(arguments.at(4).text, "abcd");
    EXPECT_EQ(arguments.at(5).text, "xyz");
}

// What the messages of a datagram ask, as the line protocol writes it: per
// controller ("" for every one) the line whose request it must equal, or a
// part of the refusal.
TEST(OscPackets, MessagesBecomeTheLineProtocolsRequests)
{
    struct Case {
        Bytes datagram;
        std::vector<std::pair<std::string, std::string>> requests;
        const char* refusal;
        bool refresh = false;
    };
    const auto m = [](const std::string& address, const std::vector<Arg>& arguments) {
        return message(address, arguments);
    };
    const Case cases[] = {
        {m("/setoutputs/17/1", {{'i', "1"}}), {{"", "17.1=1"}}, nullptr},
        {m("/setoutputs/17/2", {{'i', "0"}}), {{"", "17.2=0"}}, nullptr},
        {m("/setoutputs/1/1", {{'h', "1"}}), {{"", "1.1=1"}}, nullptr},
        {m("/setoutputs/1/1", {{'f', "0.5"}}), {{"", "1.1=1"}}, nullptr},
        {m("/setoutputs/1/1", {{'f', "0.49"}}), {{"", "1.1=0"}}, nullptr},
        {m("/setoutputs/1/1", {{'d', "1"}}), {{"", "1.1=1"}}, nullptr},
        {m("/setoutputs/1/1", {{'T', ""}}), {{"", "1.1=1"}}, nullptr},
        {m("/setoutputs/1/1", {{'F', ""}}), {{"", "1.1=0"}}, nullptr},
        {m("/setoutputs/1/1", {{'s', "1/500ms"}}), {{"", "1.1=1/500ms"}}, nullptr},
        {m("/setoutputs/1/1", {{'S', "blink/250ms,750ms"}}), {{"", "1.1=blink/250ms,750ms"}}, nullptr},
        {m("/setoutputs/32", {{'i', "3"}}), {{"", "32=3"}}, nullptr},
        {m("/setoutputs/32", {{'s', "2"}}), {{"", "32=2"}}, nullptr},
        {m("/setoutputs/32", {{'s', "blink"}}), {{"", "32=blink"}}, nullptr},
        {m("/setoutputs/state", {{'s', "0123"}}), {{"", "0123"}}, nullptr},
        {m("/setoutputs/SI1/5/2", {{'i', "1"}}), {{"SI1", "5.2=1"}}, nullptr},
        {m("/setoutputs/SI1/5", {{'i', "2"}}), {{"SI1", "5=2"}}, nullptr},
        {m("/setoutputs/SI1/state", {{'s', "3"}}), {{"SI1", "3"}}, nullptr},
        {m("/setoutputs/refresh", {}), {}, nullptr, true},
        {m("/setoutputs/refresh", {{'f', "1"}}), {}, nullptr, true},
        {bundle({m("/setoutputs/1/1", {{'i', "1"}}), m("/setoutputs/2", {{'i', "3"}}),
                 m("/setoutputs/3/2", {{'s', "1/1s"}})}),
         {{"", "1.1=1 2=3 3.2=1/1s"}}, nullptr},
        {bundle({m("/setoutputs/A/1/1", {{'i', "1"}}), m("/setoutputs/B/1/1", {{'i', "0"}}),
                 m("/setoutputs/A/2/2", {{'i', "1"}}), m("/setoutputs/refresh", {})}),
         {{"A", "1.1=1 2.2=1"}, {"B", "1.1=0"}}, nullptr, true},
        // Refused, whole.
        {m("/other/1/1", {{'i', "1"}}), {}, "outside /setoutputs/"},
        {m("/setoutputs", {{'i', "1"}}), {}, "outside /setoutputs/"},
        {m("/setoutputs/33", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/A/33/1", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/1/3", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/1/01", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/A/1/1/1", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs//1/1", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/A", {{'i', "1"}}), {}, "no such address"},
        {m("/setoutputs/1/1", {{'i', "2"}}), {}, "other than 0 or 1"},
        {m("/setoutputs/1", {{'i', "4"}}), {}, "other than 0 to 3"},
        {m("/setoutputs/1", {{'f', "1"}}), {}, "a float for both signals"},
        {m("/setoutputs/1", {{'T', ""}}), {}, "T or F for both signals"},
        {m("/setoutputs/1/1", {{'f', "nan"}}), {}, "no number"},
        {m("/setoutputs/1/1", {}), {}, "takes one argument, not 0"},
        {m("/setoutputs/1/1", {{'i', "1"}, {'i', "1"}}), {}, "takes one argument, not 2"},
        {m("/setoutputs/1/1", {{'N', ""}}), {}, "type 'N'"},
        {m("/setoutputs/1/1", {{'b', "1"}}), {}, "type 'b'"},
        {m("/setoutputs/1/1", {{'s', "1 2.1=1"}}), {}, "a space"},
        {m("/setoutputs/1/1", {{'s', "on"}}), {}, "not a value for one signal"},
        {m("/setoutputs/1/1", {{'s', "1/5ms"}}), {}, "not a duration"},
        {m("/setoutputs/state", {{'s', "12a"}}), {}, "a string of digits"},
        {m("/setoutputs/state", {{'s', "@SI0 1"}}), {}, "a string of digits"},
        {m("/setoutputs/state", {{'i', "1"}}), {}, "a string of digits"},
        {bundle({m("/setoutputs/1/1", {{'i', "1"}}), m("/setoutputs/1/1", {{'i', "0"}})}), {}, "set twice"},
        {bundle({m("/setoutputs/1", {{'i', "1"}}), m("/setoutputs/1/2", {{'i', "0"}})}), {}, "set twice"},
        {bundle({m("/setoutputs/state", {{'s', "1"}}), m("/setoutputs/1/2", {{'i', "0"}})}), {}, "a state and"},
        {bundle({m("/setoutputs/1/2", {{'i', "0"}}), m("/setoutputs/state", {{'s', "1"}})}), {}, "a state and"},
        {bundle({m("/setoutputs/1/1", {{'i', "1"}}), m("/setoutputs/A/2/1", {{'i', "1"}})}), {}, "send them apart"},
        {bundle({m("/setoutputs/1/1", {{'i', "1"}}), m("/setoutputs/refresh", {}), m("/x", {})}), {}, "outside"},
    };
    for (const Case& c : cases) {
        std::vector<OscMessage> messages;
        OscFault fault = OscFault::none;
        ASSERT_TRUE(read_osc_packet(c.datagram.data(), c.datagram.size(), messages, fault));
        const std::string name = messages.at(0).address;
        const OscCommand command = read_osc_command(messages);
        EXPECT_EQ(command.refused, c.refusal != nullptr) << name << ": " << command.error;
        if (c.refusal != nullptr) {
            EXPECT_NE(command.error.find(c.refusal), std::string::npos) << name << ": " << command.error;
            EXPECT_TRUE(command.requests.empty()) << name;
            EXPECT_FALSE(command.refresh) << name;
            continue;
        }
        EXPECT_EQ(command.refresh, c.refresh) << name;
        ASSERT_EQ(command.requests.size(), c.requests.size()) << name;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const Request wanted = parse_request(c.requests[i].second);
            const Request& got = command.requests[i].request;
            const std::string which = name + " " + c.requests[i].second;
            EXPECT_EQ(command.requests[i].controller, c.requests[i].first) << which;
            EXPECT_EQ(got.kind, wanted.kind) << which;
            EXPECT_EQ(got.name, "") << which;
            EXPECT_EQ(got.digits, wanted.digits) << which;
            EXPECT_EQ(got.chosen, wanted.chosen) << which;
            EXPECT_EQ(got.values, wanted.values) << which;
            ASSERT_EQ(got.timers.size(), wanted.timers.size()) << which;
            for (std::size_t t = 0; t < got.timers.size(); ++t) {
                EXPECT_EQ(got.timers[t].signals, wanted.timers[t].signals) << which;
                EXPECT_EQ(got.timers[t].kind, wanted.timers[t].kind) << which;
                EXPECT_EQ(got.timers[t].after, wanted.timers[t].after) << which;
                EXPECT_EQ(got.timers[t].first, wanted.timers[t].first) << which;
                EXPECT_EQ(got.timers[t].second, wanted.timers[t].second) << which;
            }
        }
    }
}

TEST(OscPackets, WritesTheFeedbackMessage)
{
    const Bytes written = osc_int_message("/setoutputs/SI0/17/1", 1);
    EXPECT_EQ(written, message("/setoutputs/SI0/17/1", {{'i', "1"}}));
    std::vector<OscMessage> messages;
    OscFault fault = OscFault::none;
    ASSERT_TRUE(read_osc_packet(written.data(), written.size(), messages, fault));
    EXPECT_EQ(messages.at(0).address, "/setoutputs/SI0/17/1");
    EXPECT_EQ(messages.at(0).arguments.at(0).integer, 1);
}

} // namespace
