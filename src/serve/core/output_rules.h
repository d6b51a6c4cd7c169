// "OutputRules.txt": rules that protect what the controllers switch (motors,
// coils), whatever drives them. setoutputs-serve reads it at the start and
// again when it changes; setoutputs-check lints it with the same reader.
//
//   # the blind's motor: never both directions, rest 500 ms between them
//   interlock 5.1 5.2 wait 500ms
//   # the shaker: never on longer than 2 s at a time
//   max-on 7.1 2s
//   # the door strike on one controller only
//   max-on 3.1 1s @VOC1
//
// A SIGNAL is OUTPUT.SIGNAL (1-32, 1-2) of the physical outputs, after any
// mapping file. A last word @CONTROLLER (serial number or path) limits a rule
// to that controller. Durations as a term takes them: 10ms to 24h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_mask.h"
#include "host/platform.h"
#include "serve/user_file.h"

constexpr char OUTPUT_RULES_FILE_NAME[] = "OutputRules.txt";
constexpr std::size_t MAX_OUTPUT_RULES_SIZE = 1024 * 1024;

struct RuleSignal {
    int output = 0;  // 1 to 32
    int signal = 0;  // 1 or 2
};

OutputMask rule_signal_bit(RuleSignal signal);

enum class OutputRuleKind {
    interlock,  // at most one of its signals on; the newcomer waits `time` after the others went off
    max_on,     // its one signal switched off `time` after it went on
};

struct OutputRule {
    UserLineNumber line = 0;
    OutputRuleKind kind = OutputRuleKind::interlock;
    std::vector<RuleSignal> signals;     // an interlock's in the order listed (the first wins); max-on's one
    std::chrono::milliseconds time{0};   // an interlock's wait (0 without one); max-on's longest time on
    std::string controller;              // empty: every controller
};

enum class OutputRuleFault {
    unknown_word,      // neither interlock nor max-on
    bad_signal,        // not OUTPUT.SIGNAL within 1-32 and 1-2
    short_interlock,   // an interlock of fewer than two signals
    wait_without_time, // `wait` without a duration after it
    bad_max_on,        // max-on without exactly one signal and one duration
    bad_duration,      // no unit, or outside 10ms to 24h
    two_interlocks,    // a signal in two interlocks for the same controller
    two_max_ons,       // a signal under two max-on rules for the same controller
    bad_controller,    // `@` with no name
};

// What a fault means, for a person.
const char* output_rule_fault_text(OutputRuleFault fault);

// Told by the reader what it takes and what it leaves, in file order.
class OutputRulesObserver {
public:
    virtual ~OutputRulesObserver() = default;
    virtual void rule(const OutputRule&) {}
    virtual void fault(UserLineNumber /*line*/, OutputRuleFault /*fault*/, std::string_view /*text*/) {}
};

struct OutputRules {
    std::vector<OutputRule> rules;
};

// Reads the whole text of the file: true when no line is faulty. The good
// lines are in `rules` either way, but the server takes a file only whole.
bool read_output_rules(std::string_view text, OutputRules& rules, OutputRulesObserver* observer = nullptr);

// The rules as `?` shows them: "interlock 5.1,5.2 wait 500ms; max-on 7.1 2s;
// max-on 3.1 1s @VOC1", or "none".
std::string output_rules_text(const OutputRules& rules);

using OutputRulesFile = UserFileRead;

// Read as the other files people write are: shared, a regular file only, up
// to MAX_OUTPUT_RULES_SIZE.
OutputRulesFile read_output_rules_file(const NativeString& path, std::string& text);
