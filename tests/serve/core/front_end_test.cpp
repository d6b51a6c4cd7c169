// The server's front ends stopped, shown in `?` and waited for alike, in the
// order they were given.
#include "serve/core/front_end.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Tells `said` of each stop; its `?` lines name it.
class TellingFrontEnd : public FrontEnd {
public:
    TellingFrontEnd(std::string name, std::vector<std::string>& said, bool settled = true)
        : name_(std::move(name)), said_(said), settled_(settled)
    {
    }
    void stop() override { said_.push_back(name_ + " stopped"); }
    std::string query_lines() const override { return name_ + " here\n"; }
    bool settled() const override { return settled_; }

private:
    std::string name_;
    std::vector<std::string>& said_;
    bool settled_;
};

TEST(FrontEnds, StoppedAndShownInTheirOrder)
{
    std::vector<std::string> said;
    FrontEnds front_ends;
    front_ends.push_back(std::make_unique<TellingFrontEnd>("mame", said));
    front_ends.push_back(nullptr);
    front_ends.push_back(std::make_unique<TellingFrontEnd>("dmx", said));
    EXPECT_EQ(front_end_query_lines(front_ends), "mame here\ndmx here\n");
    EXPECT_TRUE(front_ends_settled(front_ends));
    stop_front_ends(front_ends);
    EXPECT_EQ(said, (std::vector<std::string>{"mame stopped", "dmx stopped"}));
    EXPECT_EQ(front_end_query_lines(FrontEnds()), "");
}

TEST(FrontEnds, OneWaitingOnALookupLeavesThemUnsettled)
{
    std::vector<std::string> said;
    FrontEnds front_ends;
    front_ends.push_back(std::make_unique<TellingFrontEnd>("mame", said, false));
    front_ends.push_back(std::make_unique<TellingFrontEnd>("dmx", said));
    EXPECT_FALSE(front_ends_settled(front_ends));
    FrontEndHolder none;
    stop_front_end(none);
    EXPECT_TRUE(said.empty());
}

} // namespace
