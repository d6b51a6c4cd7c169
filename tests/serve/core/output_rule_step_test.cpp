#include "serve/core/output_rule_step.h"

#include <bit>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/core/hub.h"

namespace {

using namespace std::chrono_literals;

const SteadyTime T0 = SteadyTime(100s);
const std::vector<RuledControllerKey> ONE_CONTROLLER = {{"VOC1", "/dev/hidraw1"}};

OutputRules rules_of(const std::string& text)
{
    OutputRules rules;
    EXPECT_TRUE(read_output_rules(text, rules)) << text;
    return rules;
}

// The signals on, as "5.1 7.2".
std::string on_text(OutputMask mask)
{
    std::string text;
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        for (int signal : {1, 2}) {
            if ((mask & (signal == 1 ? signal1_bit(k) : signal2_bit(k))) == 0)
                continue;
            if (!text.empty())
                text += ' ';
            text += std::to_string(k + 1);
            text += '.';
            text += std::to_string(signal);
        }
    }
    return text;
}

// The book and the step on a clock the test sets, as the server runs them:
// every edge and every due time in order, each decided at its time, and
// taken by the controllers at once unless they are stalled. They took all
// off long before the start.
class RuledBook {
public:
    explicit RuledBook(const std::vector<RuledControllerKey>& controllers) : controllers_(controllers)
    {
        step_.set_controllers(controllers, book_, T0);
        for (const RuledControllerKey& key : controllers)
            step_.written(key.name, key.path, 0, true, T0 - 1h);
    }
    // VOC1's writes hang until it is released; released, it takes what it
    // should show then.
    void stall(bool stalled, SteadyTime now)
    {
        run_to(now);
        stalled_ = stalled;
        look(now);
    }
    // The controllers leave, or are found again (knowing nothing of what
    // they show).
    void find(bool here, SteadyTime now)
    {
        run_to(now);
        step_.set_controllers(here ? controllers_ : std::vector<RuledControllerKey>{}, book_, now);
        step_.decide_all(book_, now);
        look(now);
    }
    void set_rules(const std::string& text, SteadyTime now)
    {
        run_to(now);
        const OutputRules rules = rules_of(text);
        interlocks_.clear();
        for (const OutputRule& rule : rules.rules) {
            OutputMask members = 0;
            for (const RuleSignal& signal : rule.signals)
                members |= rule_signal_bit(signal);
            if (rule.kind == OutputRuleKind::interlock)
                interlocks_.push_back(members);
        }
        step_.set_rules(rules, book_, now);
        look(now);
    }
    // A request line, as a client sends it.
    void say(const std::string& line, SteadyTime now)
    {
        run_to(now);
        const Request request = parse_request(line);
        ASSERT_TRUE(request.kind == RequestKind::signals || request.kind == RequestKind::state) << line;
        OutputMask on = request.chosen & request.values;
        if (request.kind == RequestKind::state) {
            OutputMap identity;
            reset_output_map(identity);
            on = build_output_mask(request.digits, identity);
            book_.set(request.name, ~OutputMask{0}, on, {}, now);
        } else {
            book_.set(request.name, request.chosen, request.values, request.timers, now);
        }
        step_.take(request.name, on, book_, now);
        look(now);
    }
    // The panel's walk: `step` shown instead of the book's mask, or none.
    void walk(std::optional<OutputMask> step, SteadyTime now)
    {
        run_to(now);
        walking_ = step;
        step_.set_walk("VOC1", "/dev/hidraw1", step, book_, now);
        look(now);
    }
    // Every edge and due time up to `now`, each at its own time.
    void run_to(SteadyTime now)
    {
        for (;;) {
            std::optional<SteadyTime> next = book_.next_edge();
            const std::optional<SteadyTime> due = step_.next_due();
            if (due && (!next || *due < *next))
                next = due;
            if (!next || *next > now)
                return;
            book_.advance(*next);
            step_.decide_all(book_, *next);
            look(*next);
        }
    }
    std::string shown(const std::string& name = "VOC1")
    {
        for (const RuledControllerKey& key : controllers_) {
            if (key.name == name)
                return on_text(step_.mask_for(book_, key.name, key.path));
        }
        return "unknown";
    }
    std::string pending(SteadyTime now, const std::string& name = "VOC1")
    {
        for (const RuledControllerKey& key : controllers_) {
            if (key.name == name)
                return pending_text(step_.pending_for(book_, key.name, key.path, now));
        }
        return "unknown";
    }
    // Where a decision showed VOC1 two members of an interlock on together.
    std::vector<std::string> both_on;

    StateBook book_;
    OutputRuleStep step_;

private:
    void look(SteadyTime now)
    {
        const OutputMask mask = step_.mask_for(book_, "VOC1", "/dev/hidraw1");
        for (const OutputMask members : interlocks_) {
            if (std::popcount(mask & members) > 1)
                both_on.push_back(std::to_string((now - T0) / 1ms));
        }
        for (const RuledControllerKey& key : controllers_) {
            if (stalled_ && key.name == "VOC1")
                continue;
            const OutputMask shown = walking_ && key.name == "VOC1"
                                         ? step_.walk_mask_for(key.name, key.path, *walking_)
                                         : step_.mask_for(book_, key.name, key.path);
            step_.written(key.name, key.path, shown, true, now);
        }
        step_.decide_all(book_, now);
    }

    std::vector<RuledControllerKey> controllers_;
    std::vector<OutputMask> interlocks_;  // the members of each interlock in force
    bool stalled_ = false;
    std::optional<OutputMask> walking_;
};

// Each case: the rules, then requests at their times (ms after the start),
// and what VOC1 shows right after each ("" for a look at that time alone;
// "rules ...", "stall", "release", "lost", "found" for what they say).
struct Step {
    int at_ms;
    const char* line;
    const char* shown;
};
struct Case {
    const char* name;
    const char* rules;
    std::vector<Step> steps;
};

TEST(OutputRuleStep, InterlocksAndLongestTimesOnAClock)
{
    const Case cases[] = {
        {"an interlock's newcomer waits for the other to have rested",
         "interlock 5.1 5.2 wait 500ms",
         {{0, "5.1=1", "5.1"}, {100, "5.2=1", ""}, {599, "", ""}, {600, "", "5.2"}, {700, "5.2=0", ""},
          {800, "5.1=1", ""}, {1199, "", ""}, {1200, "", "5.1"}}},
        {"without a wait the newcomer comes in the same report",
         "interlock 5.1 5.2",
         {{0, "5.1=1", "5.1"}, {10, "5.2=1", "5.2"}, {20, "5.1=1 5.2=0", "5.1"}}},
        {"the member that went off comes back at once: only the others rest",
         "interlock 5.1 5.2 wait 500ms",
         {{0, "5.1=1", "5.1"}, {100, "5.2=1", ""}, {200, "5.1=1", "5.1"}, {800, "", "5.1"}}},
        {"of several switched on by one request, the first listed wins, for good",
         "interlock 5.2 5.1 6.1",
         {{0, "5=3 6.1=1", "5.2"}, {10, "5.2=0", ""}, {20, "0000331", "5.2 6.2 7.1"}, {30, "5.2=0", "6.2 7.1"}}},
        {"the member switched off loses its pulse and does not come back",
         "interlock 5.1 5.2",
         {{0, "5.1=1/1s", "5.1"}, {100, "5.2=1/200ms", "5.2"}, {300, "", ""}, {1000, "", ""}}},
        {"the member switched off loses its blink",
         "interlock 5.1 5.2",
         {{0, "5.1=blink/100ms,100ms", "5.1"}, {50, "5.2=1", "5.2"}, {200, "", "5.2"}, {250, "5.2=0", ""},
          {400, "", ""}}},
        {"a timer's edge counts as its request",
         "interlock 5.1 5.2 wait 50ms",
         {{0, "5.1=1", "5.1"}, {10, "5.2=0/200ms", "5.1"}, {210, "", ""}, {260, "", "5.2"}, {500, "", "5.2"}}},
        {"a pulse longer than max-on is cut short",
         "max-on 7.1 2s",
         {{0, "7.1=1/5s", "7.1"}, {1999, "", "7.1"}, {2000, "", ""}, {6000, "", ""}}},
        {"each time on of a blink is cut, and the blink goes on",
         "max-on 7.1 200ms",
         {{0, "7.1=blink/500ms,500ms", "7.1"}, {199, "", "7.1"}, {200, "", ""}, {999, "", ""}, {1000, "", "7.1"},
          {1200, "", ""}, {1300, "7.1=1", "7.1"}, {1500, "", ""}}},
        {"setting it on again does not restart its time; a new on after the cut does",
         "max-on 7.1 1s",
         {{0, "7.1=1", "7.1"}, {500, "7.1=1", "7.1"}, {700, "0000001", "7.1"}, {1000, "", ""}, {1500, "", ""},
          {1600, "7=1", "7.1"}, {2599, "", "7.1"}, {2600, "", ""}}},
        {"a signal held by an interlock counts its time on from when it comes on",
         "interlock 5.1 5.2 wait 300ms\nmax-on 5.2 1s",
         {{0, "5.1=1", "5.1"}, {100, "5.2=1", ""}, {400, "", "5.2"}, {1399, "", "5.2"}, {1400, "", ""}}},
        {"rules set at run time hold from then: the first listed wins",
         "",
         {{0, "5=3 7.1=1", "5.1 5.2 7.1"},
          {100, "rules interlock 5.2 5.1\nmax-on 7.1 1s", "5.2 7.1"},
          {1099, "", "5.2 7.1"},
          {1100, "", "5.2"},
          {1200, "rules ", "5.2"},
          {1300, "7.1=1", "5.2 7.1"},
          {5000, "", "5.2 7.1"}}},
        {"new rules count max-on from when the signal came on; one newly under it from then",
         "max-on 7.1 2s",
         {{0, "7.1=1 8.1=1", "7.1 8.1"},
          {500, "rules max-on 7.1 1s\nmax-on 8.1 1s", "7.1 8.1"},
          {999, "", "7.1 8.1"},
          {1000, "", "8.1"},
          {1499, "", "8.1"},
          {1500, "", ""},
          {1600, "7.1=1/5s", "7.1"},
          {2900, "rules max-on 7.1 1s # again", ""},
          {3000, "", ""}}},
        {"a blink's time on cut stays cut under new rules until its next time on",
         "max-on 7.1 200ms",
         {{0, "7.1=blink/5000ms,100ms", "7.1"},
          {200, "", ""},
          {1500, "rules max-on 7.1 2s", ""},
          {5099, "", ""},
          {5100, "", "7.1"},
          {7099, "", "7.1"},
          {7100, "", ""}}},
        {"the wait counts from when the controller took the others off",
         "interlock 5.1 5.2 wait 300ms",
         {{0, "stall", ""}, {0, "5.1=1", "5.1"}, {500, "5.2=1", ""}, {1499, "", ""}, {1500, "release", ""},
          {1799, "", ""}, {1800, "", "5.2"}}},
        {"what the controller took without rules counts for the wait of rules set again",
         "interlock 5.1 5.2 wait 300ms",
         {{0, "5.1=1", "5.1"}, {100, "rules ", "5.1"}, {200, "5.1=0", ""},
          {300, "rules interlock 5.1 5.2 wait 300ms", ""}, {400, "5.2=1", ""}, {499, "", ""}, {500, "", "5.2"}}},
        {"a controller found again shows nothing of an interlock until it took the others off",
         "interlock 5.1 5.2 wait 300ms",
         {{0, "5.1=1", "5.1"}, {100, "lost", "5.1"}, {200, "5.2=1", "5.2"}, {300, "found", ""}, {599, "", ""},
          {600, "", "5.2"}}},
    };
    for (const Case& c : cases) {
        RuledBook ruled(ONE_CONTROLLER);
        if (*c.rules != '\0')
            ruled.set_rules(c.rules, T0);
        for (const Step& step : c.steps) {
            const SteadyTime at = T0 + std::chrono::milliseconds(step.at_ms);
            const std::string line = step.line;
            if (line.rfind("rules ", 0) == 0)
                ruled.set_rules(line.substr(6), at);
            else if (line == "stall" || line == "release")
                ruled.stall(line == "stall", at);
            else if (line == "lost" || line == "found")
                ruled.find(line == "found", at);
            else if (!line.empty())
                ruled.say(line, at);
            else
                ruled.run_to(at);
            EXPECT_EQ(ruled.shown(), step.shown) << c.name << ", at " << step.at_ms << " ms: " << line;
        }
        EXPECT_TRUE(ruled.both_on.empty()) << c.name << ": both on at " << ruled.both_on.front() << " ms";
    }
}

// The panel's walk passes the same rules, though nothing of it is written
// in the book: of a step with both members the first listed shows, after
// the wait, and a long step of a signal under max-on is cut.
TEST(OutputRuleStep, AWalkPassesTheRules)
{
    RuledBook ruled(ONE_CONTROLLER);
    ruled.set_rules("interlock 5.1 5.2 wait 100ms\nmax-on 7.1 200ms", T0);
    ruled.say("9.1=1", T0);
    const OutputMask s5_1 = signal1_bit(4);
    const OutputMask s5_2 = signal2_bit(4);
    const OutputMask s7_1 = signal1_bit(6);
    struct WalkStep {
        int at_ms;
        std::optional<OutputMask> step;  // none: the walk ends
        const char* shown;
    };
    const WalkStep steps[] = {
        {10, s5_1, "5.1"},          {50, s5_2, ""},            {149, s5_2, ""},
        {150, s5_2, "5.2"},         {200, s5_1 | s5_2, ""},    {300, s5_1 | s5_2, "5.1"},
        {400, s7_1, "7.1"},         {599, s7_1, "7.1"},        {600, s7_1, ""},
    };
    std::optional<OutputMask> walking;
    for (const WalkStep& step : steps) {
        const SteadyTime at = T0 + std::chrono::milliseconds(step.at_ms);
        if (step.step != walking)
            ruled.walk(step.step, at);
        else
            ruled.run_to(at);
        walking = step.step;
        EXPECT_EQ(on_text(ruled.step_.walk_mask_for("VOC1", "/dev/hidraw1", *step.step)), step.shown)
            << "at " << step.at_ms << " ms";
        EXPECT_EQ(ruled.shown(), "9.1") << "at " << step.at_ms << " ms: the book's, after the walk";
    }
    ruled.walk(std::nullopt, T0 + 700ms);
    EXPECT_EQ(ruled.shown(), "9.1");
    EXPECT_EQ(on_text(ruled.book_.mask_for("VOC1", "/dev/hidraw1")), "9.1");
}

// `?` and the panel see the waiting member as such, in output order.
TEST(OutputRuleStep, AWaitingMemberIsPending)
{
    RuledBook ruled(ONE_CONTROLLER);
    ruled.set_rules("interlock 5.1 5.2 wait 500ms", T0);
    ruled.say("5.1=1 3.1=1/1s", T0);
    ruled.say("5.2=1/2s", T0 + 200ms);
    EXPECT_EQ(ruled.pending(T0 + 300ms), "3.1:pulse:off-in-700ms,5.2:interlock:on-in-400ms");
    EXPECT_EQ(ruled.step_.waiting_for("VOC1"), signal2_bit(4));
    ruled.run_to(T0 + 700ms);
    EXPECT_EQ(ruled.pending(T0 + 700ms), "3.1:pulse:off-in-300ms,5.2:pulse:off-in-1500ms");
}

// A rule @CONTROLLER holds for that controller alone, by its name or path;
// what it writes off for a request to every controller is written off for
// it alone.
TEST(OutputRuleStep, ARuleForOneControllerLeavesTheOthers)
{
    RuledBook ruled({RuledControllerKey{"VOC1", "/dev/hidraw1"}, RuledControllerKey{"VOC2", "/dev/hidraw2"}});
    ruled.set_rules("interlock 5.1 5.2 @/dev/hidraw1\nmax-on 7.1 1s @VOC2", T0);
    ruled.say("5.1=1 7.1=1", T0);
    ruled.say("5.2=1", T0 + 10ms);
    ruled.run_to(T0 + 2s);
    EXPECT_EQ(ruled.shown("VOC1"), "5.2 7.1");
    EXPECT_EQ(ruled.shown("VOC2"), "5.1 5.2");
    ruled.say("@VOC2 5.1=1 7.1=1", T0 + 3s);
    ruled.say("@VOC1 5.1=1", T0 + 3s);
    EXPECT_EQ(ruled.shown("VOC1"), "5.1 7.1");
    EXPECT_EQ(ruled.shown("VOC2"), "5.1 5.2 7.1");
}

// A controller that answers to another name at the same path (its serial
// number changed) took what was written there before.
TEST(OutputRuleStep, ANewNameAtAPathKeepsWhatItTook)
{
    StateBook book;
    OutputRuleStep step;
    step.set_controllers(ONE_CONTROLLER, book, T0);
    step.set_rules(rules_of("interlock 5.1 5.2 wait 300ms"), book, T0);
    step.written("VOC1", "/dev/hidraw1", 0, true, T0);
    step.set_controllers({{"VOC2", "/dev/hidraw1"}}, book, T0 + 1s);
    book.set("", signal1_bit(4), signal1_bit(4), {}, T0 + 1s);
    step.take("", signal1_bit(4), book, T0 + 1s);
    EXPECT_EQ(on_text(step.mask_for(book, "VOC2", "/dev/hidraw1")), "5.1");
}

// A restart brings back nothing under max-on, and of an interlock the first
// listed member that was on.
TEST(OutputRuleStep, WhatARestartMayBringBack)
{
    RuledBook ruled(std::vector<RuledControllerKey>{});
    ruled.set_rules("interlock 5.2 5.1 6.1\nmax-on 7.1 1s\nmax-on 8.1 1s @VOC2", T0);
    const OutputMask kept = signal1_bit(4) | signal2_bit(4) | signal1_bit(5) | signal1_bit(6) | signal1_bit(7) |
                            signal1_bit(0);
    EXPECT_EQ(on_text(ruled.step_.restorable("VOC1", kept)), "1.1 5.2 8.1");
    EXPECT_EQ(on_text(ruled.step_.restorable("VOC2", kept)), "1.1 5.2");
    EXPECT_EQ(on_text(ruled.step_.restorable("VOC1", signal1_bit(5))), "6.1");
}

} // namespace
