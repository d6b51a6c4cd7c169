// Any bytes as OutputRules.txt: every line is taken or told as a fault, never
// both, in file order; the file is whole exactly when no line is faulty; what
// is taken keeps the rules' limits, and written back as lines it reads as the
// same rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve/core/output_rules.h"

namespace {

struct Counts : OutputRulesObserver {
    void rule(const OutputRule& rule) override
    {
        if (rule.line <= last)
            std::abort();
        last = rule.line;
        ++rules;
    }
    void fault(UserLineNumber line, OutputRuleFault, std::string_view text) override
    {
        if (line <= last || text.empty() || text.find('\n') != std::string_view::npos)
            std::abort();
        last = line;
        ++faults;
    }
    UserLineNumber last = 0;
    std::size_t rules = 0;
    std::size_t faults = 0;
};

bool may_meet(const OutputRule& a, const OutputRule& b)
{
    return a.controller.empty() || b.controller.empty() || a.controller == b.controller;
}

OutputMask signals_of(const OutputRule& rule)
{
    OutputMask mask = 0;
    for (const RuleSignal& signal : rule.signals) {
        if (signal.output < 1 || signal.output > 32 || signal.signal < 1 || signal.signal > 2 ||
            (mask & rule_signal_bit(signal)) != 0)
            std::abort();
        mask |= rule_signal_bit(signal);
    }
    return mask;
}

// The rule as a line of the file.
std::string rule_line(const OutputRule& rule)
{
    std::string line = rule.kind == OutputRuleKind::interlock ? "interlock" : "max-on";
    for (const RuleSignal& signal : rule.signals)
        line += " " + std::to_string(signal.output) + "." + std::to_string(signal.signal);
    if (rule.kind == OutputRuleKind::interlock && rule.time.count() != 0)
        line += " wait";
    if (rule.kind == OutputRuleKind::max_on || rule.time.count() != 0)
        line += " " + std::to_string(rule.time.count()) + "ms";
    if (!rule.controller.empty())
        line += " @" + rule.controller;
    return line + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OutputRules rules;
    Counts counts;
    const bool whole = read_output_rules(text, rules, &counts);
    if (whole != (counts.faults == 0) || counts.rules != rules.rules.size())
        std::abort();
    std::string written;
    for (std::size_t i = 0; i < rules.rules.size(); ++i) {
        const OutputRule& rule = rules.rules[i];
        const OutputMask signals = signals_of(rule);
        const bool interlock = rule.kind == OutputRuleKind::interlock;
        if (interlock ? rule.signals.size() < 2 : rule.signals.size() != 1)
            std::abort();
        const auto shortest = interlock && rule.time.count() == 0 ? std::chrono::milliseconds(0)
                                                                  : std::chrono::milliseconds(10);
        if (rule.time < shortest || rule.time > std::chrono::hours(24))
            std::abort();
        if (rule.controller.find_first_of(" \t\r\v\f\n#") != std::string::npos)
            std::abort();
        for (std::size_t j = 0; j < i; ++j) {
            const OutputRule& other = rules.rules[j];
            if (other.kind == rule.kind && may_meet(rule, other) && (signals_of(other) & signals) != 0)
                std::abort();
        }
        written += rule_line(rule);
    }
    OutputRules again;
    if (!read_output_rules(written, again) || output_rules_text(again) != output_rules_text(rules))
        std::abort();
    return 0;
}
