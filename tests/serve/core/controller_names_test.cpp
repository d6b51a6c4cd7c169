#include "serve/core/controller_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string name_at(const ControllerNames& names, const std::string& path)
{
    const NamedController* named = names.listed_at(path);
    return named != nullptr ? named->name + " " + named->token : "(none)";
}

} // namespace

TEST(ControllerNames, SerialNumberOrPathKeptWhileTheServerRuns)
{
    ControllerNames names;
    names.take_listing({{"/dev/hidraw0", "VOC1"}, {"/dev/hidraw1", ""}});
    EXPECT_EQ(name_at(names, "/dev/hidraw0"), "VOC1 VOC1");
    EXPECT_EQ(name_at(names, "/dev/hidraw1"), "/dev/hidraw1 _dev_hidraw1");

    // A second unit with the same serial number, plugged in later, is named
    // by its path; the first keeps the serial number.
    names.take_listing({{"/dev/hidraw0", "VOC1"}, {"/dev/hidraw1", ""}, {"/dev/hidraw2", "VOC1"}});
    EXPECT_EQ(name_at(names, "/dev/hidraw0"), "VOC1 VOC1");
    EXPECT_EQ(name_at(names, "/dev/hidraw2"), "/dev/hidraw2 _dev_hidraw2");

    // Both away, then back under each other's paths and a new one: each
    // keeps a name, the first under its old path keeps its own.
    names.take_listing({});
    EXPECT_EQ(name_at(names, "/dev/hidraw0"), "(none)");
    names.take_listing({{"/dev/hidraw5", "VOC1"}, {"/dev/hidraw0", "VOC1"}});
    EXPECT_EQ(name_at(names, "/dev/hidraw0"), "VOC1 VOC1");
    EXPECT_EQ(name_at(names, "/dev/hidraw5"), "/dev/hidraw2 _dev_hidraw2");
    EXPECT_EQ(names.all().size(), 3u);
}

TEST(ControllerNames, ANewSerialNumberAtAPathIsAnotherController)
{
    ControllerNames names;
    names.take_listing({{"a", "X"}});
    names.take_listing({{"a", "Y"}});
    EXPECT_EQ(name_at(names, "a"), "Y Y");
    names.take_listing({{"b", "X"}});
    EXPECT_EQ(name_at(names, "b"), "X X");
}

TEST(ControllerNames, NamesAndTokensNeverClash)
{
    ControllerNames names;
    // Serial numbers whose tokens are alike, and a serial number that is
    // another controller's path.
    names.take_listing({{"p1", "a b"}, {"p2", "a+b"}, {"p3", "p1"}, {"p4", ""}, {"p5", "p4"}});
    std::vector<std::string> seen_names;
    std::vector<std::string> seen_tokens;
    for (const NamedController& named : names.all()) {
        for (const std::string& other : seen_names)
            EXPECT_NE(named.name, other);
        for (const std::string& other : seen_tokens)
            EXPECT_NE(named.token, other);
        seen_names.push_back(named.name);
        seen_tokens.push_back(named.token);
    }
    EXPECT_EQ(name_at(names, "p1"), "a b a_b");
    EXPECT_EQ(name_at(names, "p2"), "a+b a_b_2");
}

TEST(ControllerNames, TokensKeepOnlyWhatTopicsAllow)
{
    EXPECT_EQ(token_of("VOC1-a_b"), "VOC1-a_b");
    EXPECT_EQ(token_of("/dev/hidraw3"), "_dev_hidraw3");
    EXPECT_EQ(token_of("a+b#c d\xc3\xa9"), "a_b_c_d__");
    EXPECT_EQ(token_of(""), "_");
}

TEST(ControllerNames, ThoseAwayTheLongestAreForgottenPastTheLimit)
{
    ControllerNames names;
    for (std::size_t i = 0; i < MAX_NAMED_CONTROLLERS + 10; ++i) {
        const std::string number = std::to_string(i);
        names.take_listing({{std::string("path").append(number), std::string("S").append(number)}});
    }
    EXPECT_EQ(names.all().size(), MAX_NAMED_CONTROLLERS);
    EXPECT_EQ(names.all().front().name, "S10");
}
