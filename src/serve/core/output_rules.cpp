#include "serve/core/output_rules.h"

#include <bit>

#include "serve/core/request.h"

namespace {

// OUTPUT.SIGNAL, both numbers in range, the whole of `text`.
bool read_rule_signal(std::string_view text, RuleSignal& signal)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2 || text.size() != dot + 2)
        return false;
    const std::string_view output = text.substr(0, dot);
    if (!all_digits(output) || !all_digits(text.substr(dot + 1)))
        return false;
    signal.output = output.size() == 1 ? output[0] - '0' : (output[0] - '0') * 10 + (output[1] - '0');
    signal.signal = text[dot + 1] - '0';
    return signal.output >= 1 && signal.output <= 32 && signal.signal >= 1 && signal.signal <= 2;
}

// Whether two rules may meet on one controller: both for every controller,
// one for every controller, or both for the same one.
bool same_controller(const OutputRule& a, const OutputRule& b)
{
    return a.controller.empty() || b.controller.empty() || a.controller == b.controller;
}

OutputMask rule_signals(const OutputRule& rule)
{
    OutputMask mask = 0;
    for (const RuleSignal& signal : rule.signals)
        mask |= rule_signal_bit(signal);
    return mask;
}

// The rule's words after its first, read into `rule`; the fault when they are
// not right.
bool read_rule_words(const std::vector<std::string_view>& words, OutputRule& rule, OutputRuleFault& fault)
{
    // A line of @CONTROLLER alone has no word left.
    if (words.empty()) {
        fault = OutputRuleFault::unknown_word;
        return false;
    }
    if (words[0] == "interlock") {
        rule.kind = OutputRuleKind::interlock;
        std::size_t i = 1;
        for (; i < words.size() && words[i] != "wait"; ++i) {
            RuleSignal signal;
            if (!read_rule_signal(words[i], signal)) {
                fault = all_digits(words[i].substr(0, 1)) ? OutputRuleFault::bad_signal : OutputRuleFault::unknown_word;
                return false;
            }
            rule.signals.push_back(signal);
        }
        if (i < words.size()) {
            if (i + 2 != words.size()) {
                fault = i + 1 == words.size() ? OutputRuleFault::wait_without_time : OutputRuleFault::unknown_word;
                return false;
            }
            if (!read_duration(words[i + 1], rule.time)) {
                fault = OutputRuleFault::bad_duration;
                return false;
            }
        }
        if (rule.signals.size() < 2) {
            fault = OutputRuleFault::short_interlock;
            return false;
        }
        if (std::popcount(rule_signals(rule)) != static_cast<int>(rule.signals.size())) {
            fault = OutputRuleFault::two_interlocks;
            return false;
        }
        return true;
    }
    if (words[0] == "max-on") {
        rule.kind = OutputRuleKind::max_on;
        RuleSignal signal;
        if (words.size() != 3) {
            fault = OutputRuleFault::bad_max_on;
            return false;
        }
        if (!read_rule_signal(words[1], signal)) {
            fault = OutputRuleFault::bad_signal;
            return false;
        }
        rule.signals.push_back(signal);
        if (!read_duration(words[2], rule.time)) {
            fault = OutputRuleFault::bad_duration;
            return false;
        }
        return true;
    }
    fault = OutputRuleFault::unknown_word;
    return false;
}

} // namespace

OutputMask rule_signal_bit(RuleSignal signal)
{
    return signal_bit(signal.output, signal.signal);
}

const char* output_rule_fault_text(OutputRuleFault fault)
{
    switch (fault) {
    case OutputRuleFault::unknown_word: return "not a rule: write interlock SIGNAL SIGNAL... [wait DURATION] or max-on SIGNAL DURATION";
    case OutputRuleFault::bad_signal: return "a signal is OUTPUT.SIGNAL with an output 1 to 32 and a signal 1 or 2";
    case OutputRuleFault::short_interlock: return "an interlock needs two signals or more";
    case OutputRuleFault::wait_without_time: return "wait needs a duration, such as 500ms";
    case OutputRuleFault::bad_max_on: return "max-on takes one signal and one duration, such as max-on 7.1 2s";
    case OutputRuleFault::bad_duration: return "a duration is a whole number of ms or s from 10ms to 24h, such as 500ms or 2s";
    case OutputRuleFault::two_interlocks: return "a signal is in one interlock at most, for each controller";
    case OutputRuleFault::two_max_ons: return "a signal is under one max-on at most, for each controller";
    case OutputRuleFault::bad_controller: return "@ needs a controller's serial number or path after it";
    }
    return "faulty";
}

bool read_output_rules(std::string_view text, OutputRules& rules, OutputRulesObserver* observer)
{
    rules.rules.clear();
    bool whole = true;
    const auto fault = [&](UserLineNumber line, OutputRuleFault what, std::string_view line_text) {
        whole = false;
        if (observer != nullptr)
            observer->fault(line, what, line_text);
    };
    const auto take = [&](const UserLine& line) {
        OutputRule rule;
        rule.line = line.number;
        rule.controller = std::string(line.controller);
        OutputRuleFault what = OutputRuleFault::unknown_word;
        if (!read_rule_words(line.words, rule, what)) {
            fault(line.number, what, line.text);
            return;
        }
        // A signal in two rules of a kind that may meet on one controller.
        const OutputMask signals = rule_signals(rule);
        for (const OutputRule& other : rules.rules) {
            if (other.kind == rule.kind && same_controller(rule, other) && (rule_signals(other) & signals) != 0) {
                fault(line.number,
                      rule.kind == OutputRuleKind::interlock ? OutputRuleFault::two_interlocks
                                                             : OutputRuleFault::two_max_ons,
                      line.text);
                return;
            }
        }
        if (observer != nullptr)
            observer->rule(rule);
        rules.rules.push_back(std::move(rule));
    };
    UserFileFormat format;
    format.controllers = true;
    read_user_lines(text, format, take, [&](UserLineNumber line, UserLineFault, std::string_view line_text) {
        fault(line, OutputRuleFault::bad_controller, line_text);
    });
    return whole;
}

namespace {

std::string duration_text(std::chrono::milliseconds time)
{
    return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + "s" : std::to_string(time.count()) + "ms";
}

std::string signal_text(RuleSignal signal)
{
    return std::to_string(signal.output) + "." + std::to_string(signal.signal);
}

} // namespace

std::string output_rules_text(const OutputRules& rules)
{
    if (rules.rules.empty())
        return "none";
    std::string text;
    for (const OutputRule& rule : rules.rules) {
        if (!text.empty())
            text += "; ";
        if (rule.kind == OutputRuleKind::interlock) {
            text += "interlock ";
            for (std::size_t i = 0; i < rule.signals.size(); ++i) {
                if (i != 0)
                    text += ',';
                text += signal_text(rule.signals[i]);
            }
            if (rule.time.count() != 0)
                text += " wait " + duration_text(rule.time);
        } else {
            text += "max-on " + signal_text(rule.signals.front()) + " " + duration_text(rule.time);
        }
        if (!rule.controller.empty())
            text += " @" + rule.controller;
    }
    return text;
}

OutputRulesFile read_output_rules_file(const NativeString& path, std::string& text)
{
    return read_user_file(path, MAX_OUTPUT_RULES_SIZE, text);
}
