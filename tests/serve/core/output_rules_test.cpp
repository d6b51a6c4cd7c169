// OutputRules.txt: the rules read from their lines, each faulty line told
// with its number while the good ones are kept, and the rules as `?` shows
// them.
#include "serve/core/output_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Seen : OutputRulesObserver {
    void rule(const OutputRule& rule) override { rules.push_back(rule.line); }
    void fault(UserLineNumber line, OutputRuleFault fault, std::string_view text) override
    {
        faults.push_back(std::to_string(line) + " " + output_rule_fault_text(fault));
        texts.emplace_back(text);
    }
    std::vector<UserLineNumber> rules;
    std::vector<std::string> faults;
    std::vector<std::string> texts;
};

TEST(OutputRules, GoodLinesAreShownAsQueryListsThem)
{
    struct Case {
        const char* name;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"no file's worth", "", "none"},
        {"comments and blank lines only", "# nothing yet\n\n   \t\n# max-on 7.1 2s\n", "none"},
        {"the three kinds, comments anywhere, CR LF",
         "# the blind's motor\r\ninterlock 5.1 5.2 wait 500ms   # rest between\r\n\r\nmax-on 7.1 2s\n"
         "\tmax-on 3.1 1s @VOC1\n",
         "interlock 5.1,5.2 wait 500ms; max-on 7.1 2s; max-on 3.1 1s @VOC1"},
        {"words apart by tabs", "interlock\t5.1\t5.2\twait\t500ms\nmax-on\t7.1 \t2s\t@VOC1\t# coil\n",
         "interlock 5.1,5.2 wait 500ms; max-on 7.1 2s @VOC1"},
        {"a group of three in its order, no wait", "interlock 32.2 1.1 16.2", "interlock 32.2,1.1,16.2"},
        {"the shortest and longest durations", "max-on 1.1 10ms\nmax-on 1.2 86400s\ninterlock 2.1 2.2 wait 86400s",
         "max-on 1.1 10ms; max-on 1.2 86400s; interlock 2.1,2.2 wait 86400s"},
        {"ms that are not whole seconds", "max-on 1.1 1500ms\nmax-on 1.2 3000ms", "max-on 1.1 1500ms; max-on 1.2 3s"},
        {"one signal under each kind", "interlock 5.1 5.2\nmax-on 5.1 1s", "interlock 5.1,5.2; max-on 5.1 1s"},
        {"a signal under rules for different controllers",
         "max-on 7.1 2s @VOC1\nmax-on 7.1 1s @/dev/hidraw3\ninterlock 5.1 5.2 @VOC1\ninterlock 5.2 5.1 @VOC2",
         "max-on 7.1 2s @VOC1; max-on 7.1 1s @/dev/hidraw3; interlock 5.1,5.2 @VOC1; interlock 5.2,5.1 @VOC2"},
        {"a file without a last newline", "max-on 7.1 2s", "max-on 7.1 2s"},
    };
    for (const Case& c : cases) {
        OutputRules rules;
        Seen seen;
        EXPECT_TRUE(read_output_rules(c.text, rules, &seen)) << c.name;
        EXPECT_TRUE(seen.faults.empty()) << c.name << ": " << (seen.faults.empty() ? "" : seen.faults.front());
        EXPECT_EQ(output_rules_text(rules), c.shown) << c.name;
        EXPECT_EQ(seen.rules.size(), rules.rules.size()) << c.name;
    }
}

TEST(OutputRules, ARuleHoldsItsSignalsInOrderItsTimeAndItsController)
{
    OutputRules rules;
    Seen seen;
    ASSERT_TRUE(read_output_rules("# motor\ninterlock 5.2 5.1 wait 500ms\n\nmax-on 7.1 2s @VOC1\n", rules, &seen));
    ASSERT_EQ(rules.rules.size(), 2u);
    const OutputRule& motor = rules.rules[0];
    EXPECT_EQ(motor.line, 2u);
    EXPECT_EQ(motor.kind, OutputRuleKind::interlock);
    ASSERT_EQ(motor.signals.size(), 2u);
    EXPECT_EQ(rule_signal_bit(motor.signals[0]), signal2_bit(4));
    EXPECT_EQ(rule_signal_bit(motor.signals[1]), signal1_bit(4));
    EXPECT_EQ(motor.time, std::chrono::milliseconds(500));
    EXPECT_EQ(motor.controller, "");
    const OutputRule& coil = rules.rules[1];
    EXPECT_EQ(coil.line, 4u);
    EXPECT_EQ(coil.kind, OutputRuleKind::max_on);
    ASSERT_EQ(coil.signals.size(), 1u);
    EXPECT_EQ(rule_signal_bit(coil.signals[0]), signal1_bit(6));
    EXPECT_EQ(coil.time, std::chrono::milliseconds(2000));
    EXPECT_EQ(coil.controller, "VOC1");
    EXPECT_EQ(seen.rules, (std::vector<UserLineNumber>{2, 4}));
}

TEST(OutputRules, EachFaultyLineIsToldAndTheGoodOnesKept)
{
    struct Case {
        const char* name;
        const char* text;
        UserLineNumber line;  // the one faulty line
        OutputRuleFault fault;
        const char* kept;  // the good lines' rules
    };
    using F = OutputRuleFault;
    const Case cases[] = {
        {"an unknown word", "interlok 5.1 5.2", 1, F::unknown_word, "none"},
        {"a word after the signals", "interlock 5.1 5.2 motor", 1, F::unknown_word, "none"},
        {"a word after the wait", "interlock 5.1 5.2 wait 500ms 6.1", 1, F::unknown_word, "none"},
        {"a controller alone", "max-on 7.1 2s\n@VOC1\n", 2, F::unknown_word, "max-on 7.1 2s"},
        {"a controller not last", "max-on 7.1 @VOC1 2s", 1, F::bad_max_on, "none"},
        {"a duration in hours", "max-on 7.1 1h", 1, F::bad_duration, "none"},
        {"an output alone", "max-on 7 2s", 1, F::bad_signal, "none"},
        {"an output alone in an interlock", "interlock 5 6", 1, F::bad_signal, "none"},
        {"output 0", "interlock 0.1 5.1", 1, F::bad_signal, "none"},
        {"output 33", "max-on 33.1 2s", 1, F::bad_signal, "none"},
        {"signal 3", "interlock 5.1 5.3", 1, F::bad_signal, "none"},
        {"signal 0", "max-on 5.0 2s", 1, F::bad_signal, "none"},
        {"a signal with three parts", "max-on 7.1.1 2s", 1, F::bad_signal, "none"},
        {"a signal with a sign", "interlock +5.1 5.2", 1, F::unknown_word, "none"},
        {"an interlock of one", "interlock 5.1", 1, F::short_interlock, "none"},
        {"an interlock of one with a wait", "interlock 5.1 wait 500ms", 1, F::short_interlock, "none"},
        {"an interlock of none", "interlock", 1, F::short_interlock, "none"},
        {"an interlock of one signal twice", "interlock 5.1 5.1", 1, F::two_interlocks, "none"},
        {"wait without a duration", "interlock 5.1 5.2 wait", 1, F::wait_without_time, "none"},
        {"wait without a duration, a comment after", "interlock 5.1 5.2 wait # 500ms", 1, F::wait_without_time,
         "none"},
        {"max-on without a duration", "max-on 7.1", 1, F::bad_max_on, "none"},
        {"max-on alone", "max-on", 1, F::bad_max_on, "none"},
        {"max-on of two signals", "max-on 7.1 7.2 2s", 1, F::bad_max_on, "none"},
        {"max-on of a signal and a signal", "max-on 7.1 7.2", 1, F::bad_duration, "none"},
        {"a duration without a unit", "max-on 7.1 2", 1, F::bad_duration, "none"},
        {"a wait without a unit", "interlock 5.1 5.2 wait 500", 1, F::bad_duration, "none"},
        {"a duration in minutes", "max-on 7.1 1m", 1, F::bad_duration, "none"},
        {"a duration under 10 ms", "max-on 7.1 9ms", 1, F::bad_duration, "none"},
        {"a wait of nothing", "interlock 5.1 5.2 wait 0ms", 1, F::bad_duration, "none"},
        {"a duration over 24 h", "max-on 7.1 86401s", 1, F::bad_duration, "none"},
        {"a duration of many digits", "max-on 7.1 99999999999999999999ms", 1, F::bad_duration, "none"},
        {"a signal in two interlocks", "interlock 5.1 5.2\ninterlock 6.1 5.2 wait 1s", 2, F::two_interlocks,
         "interlock 5.1,5.2"},
        {"a signal in two interlocks, one of them for every controller",
         "interlock 5.1 5.2 @VOC1\ninterlock 5.1 6.1", 2, F::two_interlocks, "interlock 5.1,5.2 @VOC1"},
        {"a signal in two interlocks for one controller", "interlock 5.1 5.2 @VOC1\n\ninterlock 5.2 6.1 @VOC1", 3,
         F::two_interlocks, "interlock 5.1,5.2 @VOC1"},
        {"a signal under two max-on rules", "max-on 7.1 2s\nmax-on 7.1 2s", 2, F::two_max_ons, "max-on 7.1 2s"},
        {"a signal under two max-on rules, one for every controller", "max-on 7.1 2s @VOC1\nmax-on 7.1 1s", 2,
         F::two_max_ons, "max-on 7.1 2s @VOC1"},
        {"@ with no name", "max-on 7.1 2s @", 1, F::bad_controller, "none"},
    };
    for (const Case& c : cases) {
        OutputRules rules;
        Seen seen;
        EXPECT_FALSE(read_output_rules(c.text, rules, &seen)) << c.name;
        EXPECT_EQ(seen.faults,
                  (std::vector<std::string>{std::to_string(c.line) + " " + output_rule_fault_text(c.fault)}))
            << c.name;
        EXPECT_EQ(output_rules_text(rules), c.kept) << c.name;
    }
}

TEST(OutputRules, AFaultShowsItsWholeLineAndEveryFaultyLineIsTold)
{
    OutputRules rules;
    Seen seen;
    EXPECT_FALSE(read_output_rules("max-on 7.1 2   # the shaker\r\ninterlock 5.1 5.2\n  interlock 5.1\t\n", rules, &seen));
    EXPECT_EQ(seen.faults, (std::vector<std::string>{"1 " + std::string(output_rule_fault_text(OutputRuleFault::bad_duration)),
                                                     "3 " + std::string(output_rule_fault_text(OutputRuleFault::short_interlock))}));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"max-on 7.1 2   # the shaker", "interlock 5.1"}));
    EXPECT_EQ(output_rules_text(rules), "interlock 5.1,5.2");
}

} // namespace
