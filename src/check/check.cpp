#include "check/check.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/mapping_file.h"
#include "device/device_link.h"
#include "host/usb_power_saving.h"
#include "serve/core/output_rules.h"
#include "serve/dmx/dmx_map.h"
#include "serve/mame/mame_map.h"
#include "serve/text_excerpt.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-check [--mame-map FILE] [--dmx-map FILE] [--rules FILE] [STATE]\n"
    "Shows what setoutputs sees and would do on this computer, and changes nothing:\n"
    "the controllers and whether they can be opened, the mapping file beside the\n"
    "executable and how it is read, with STATE the mask and report setoutputs would\n"
    "write, the map of MAME's outputs for setoutputs-serve --mame (MameOutputs.txt\n"
    "beside the executable, or FILE) with each faulty line and what each game\n"
    "drives, the map of DMX slots for setoutputs-serve --sacn/--artnet\n"
    "(DmxOutputs.txt beside the executable, or FILE) with each faulty line and\n"
    "which slots drive which controller, the output rules of setoutputs-serve\n"
    "(OutputRules.txt beside the executable, or FILE) with each faulty line,\n"
    "and on Windows the controller's power-saving settings.\n"
    "\n"
    "Exit status: 0 when every controller found can be opened, 1 when none is\n"
    "found or the output rules have a faulty line, 2 when one cannot be opened\n"
    "or the HID library fails, 64 for a usage error.\n"
    "\n"
    "  --mame-map FILE  lint that map of MAME's outputs\n"
    "  --dmx-map FILE   lint that map of DMX slots\n"
    "  --rules FILE     lint those output rules\n"
    "  --help     show this help\n"
    "  --version  show the version of setoutputs and setoutputs-check\n";

// The parts one after the other.
template <typename... Parts>
std::string concat(const Parts&... parts)
{
    std::string text;
    (text.append(std::string_view(parts)), ...);
    return text;
}

// A field as a person typed it, with line breaks and other control bytes
// made visible.
std::string visible_text(std::string_view field)
{
    std::string text = "'";
    for (char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text.push_back(c);
        }
    }
    return text + "'";
}

// "'010' reads as 8" where a field reads otherwise than it looks, else "8".
std::string field_value(std::string_view field, const FieldReading& reading)
{
    if (field_reads_as_written(field))
        return std::to_string(reading.value);
    return concat(visible_text(field), " reads as ", std::to_string(reading.value));
}

struct ExplainedRecord {
    MappingRecord record;
    std::string channel_field;  // copies: the reader's views do not outlive the call
    std::string output_field;
};

struct MappingNote {
    LineNumber line;
    std::string text;
};

// Collects what the reader does, to be explained once the whole file is
// read (a record may be overridden by a later one).
class MappingExplainer : public MappingObserver {
public:
    void record(const MappingRecord& r) override
    {
        ExplainedRecord explained{r, std::string(r.channel_field), std::string(r.output_field)};
        explained.record.channel_field = {};
        explained.record.output_field = {};
        records.push_back(explained);
        order.push_back({records.size() - 1, {}});
    }
    void byte_order_mark() override
    {
        order.push_back({NO_RECORD, {1, "the file starts with a UTF-8 byte-order mark, which becomes part of the first "
                                        "input channel; save the file without it (\"UTF-8\", not \"UTF-8 with BOM\")"}});
    }
    void text_after_end_byte(LineNumber line) override
    {
        order.push_back({NO_RECORD, {line, "a byte 0x1A ends the file here: setoutputs never reads the text after it"}});
    }

    static constexpr std::size_t NO_RECORD = static_cast<std::size_t>(-1);
    std::vector<ExplainedRecord> records;
    // Records and notes in file order.
    std::vector<std::pair<std::size_t, MappingNote>> order;
};

// What is wrong or surprising about one record; empty when it reads as it
// looks and stays in effect.
std::string explain_record(const std::vector<ExplainedRecord>& records, std::size_t index)
{
    const ExplainedRecord& explained = records[index];
    const MappingRecord& r = explained.record;
    std::string text;
    auto add = [&](const std::string& part) {
        if (!text.empty())
            text += "; ";
        text += part;
    };

    if (r.channel_field_spans_lines)
        add("no space on this line, so the record runs on into the next line");
    if (r.channel_field_too_long) {
        add(concat("ignored: the input channel ", visible_text(explained.channel_field),
                   "... is longer than 15 characters; reading goes on after its space"));
        return text;
    }
    const bool channel_valid = is_channel_number(r.input_channel.value);
    const bool output_valid = is_channel_number(r.output.value);
    if (!channel_valid)
        add(concat("ignored: input channel ", field_value(explained.channel_field, r.input_channel),
                   ", outside 1..32"));
    else if (!field_reads_as_written(explained.channel_field))
        add(concat("input channel ", field_value(explained.channel_field, r.input_channel)));
    if (!r.has_output_field)
        add("ignored: no output: the file ends before the line does");
    else if (r.output_field_too_long)
        add(concat("the output is longer than 15 characters; only ", visible_text(explained.output_field),
                   " counts, read as ", std::to_string(r.output.value),
                   output_valid ? "" : ", outside 1..32, so the record is ignored"));
    else if (!output_valid)
        add(concat(channel_valid ? "ignored: " : "", "output ", field_value(explained.output_field, r.output),
                   ", outside 1..32"));
    else if (!field_reads_as_written(explained.output_field))
        add(concat("output ", field_value(explained.output_field, r.output)));

    if (r.applied) {
        for (std::size_t later = index + 1; later < records.size(); ++later) {
            const MappingRecord& next = records[later].record;
            if (next.applied && next.input_channel.value == r.input_channel.value) {
                add(concat("input channel ", std::to_string(r.input_channel.value), " -> output ",
                           std::to_string(r.output.value), " is overridden by line ", std::to_string(next.line)));
                break;
            }
        }
    }
    return text;
}

void print_routes(const OutputMap& map, std::FILE* out)
{
    bool identity = true;
    bool driven[MAX_CHANNELS] = {};
    for (int channel = 0; channel < MAX_CHANNELS; ++channel) {
        driven[map[channel]] = true;
        identity = identity && map[channel] == channel;
    }
    if (identity) {
        std::fputs("  Every input channel drives its own output.\n", out);
        return;
    }
    std::fputs("  Routes that differ from one to one:\n", out);
    for (int channel = 0; channel < MAX_CHANNELS; ++channel) {
        if (map[channel] != channel)
            std::fprintf(out, "    input channel %d -> output %d\n", channel + 1, map[channel] + 1);
    }
    std::string undriven;
    for (int output = 0; output < MAX_CHANNELS; ++output) {
        if (!driven[output])
            undriven += concat(" ", std::to_string(output + 1));
    }
    if (!undriven.empty())
        std::fprintf(out, "  Outputs no channel drives (always off):%s\n", undriven.c_str());
}

const char* registry_type_name(std::uint32_t type)
{
    static const char* const NAMES[] = {
        "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK",
        "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST",
        "REG_QWORD",
    };
    return type < std::size(NAMES) ? NAMES[type] : "an unknown type";
}

std::string describe_value(const PowerSavingValue& value)
{
    char text[160];
    if (value.status == REGISTRY_FILE_NOT_FOUND)
        return "absent";
    if (value.status == REGISTRY_MORE_DATA) {
        std::snprintf(text, sizeof text, "%s, %" PRIu32 " bytes: more than 4, setoutputs leaves it alone",
                      registry_type_name(value.type), value.size);
        return text;
    }
    if (value.status != REGISTRY_SUCCESS) {
        std::snprintf(text, sizeof text, "cannot be read (error %ld), setoutputs leaves it alone", value.status);
        return text;
    }
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < value.size && i < POWER_SAVING_VALUE_SIZE; ++i)
        number |= std::uint32_t{value.data[i]} << (8 * i);
    std::snprintf(text, sizeof text, "%s, %" PRIu32 " bytes, %" PRIu32 " (%s)", registry_type_name(value.type),
                  value.size, number, power_saving_value_on(value) ? "on: setoutputs switches it off" : "off");
    return text;
}

} // namespace

int print_controllers(std::FILE* out)
{
    const ControllerListing listing = list_controllers();
    const std::vector<ControllerInfo>& controllers = listing.controllers;
    if (listing.library_failed) {
        std::fprintf(out, "Controllers (USB %04x:%04x): the HID library failed to look for them (%s).\n",
                     unsigned{CONTROLLER_VENDOR_ID}, unsigned{CONTROLLER_PRODUCT_ID},
                     display_text(listing.error).c_str());
        std::fprintf(out, "  %s\n", hid_library_advice().c_str());
        return CHECK_CONTROLLER_NOT_USABLE;
    }
    std::fprintf(out, "Controllers (USB %04x:%04x), in the order setoutputs writes them: %zu\n",
                 unsigned{CONTROLLER_VENDOR_ID}, unsigned{CONTROLLER_PRODUCT_ID}, controllers.size());
    if (controllers.empty()) {
        std::fputs("  None found. Check the cable and that the controller is powered; on Linux, `lsusb` should "
                   "list ID 0483:5750.\n",
                   out);
        return CHECK_NO_CONTROLLER;
    }
    int status = CHECK_ALL_CONTROLLERS_USABLE;
    for (std::size_t index = 0; index < controllers.size(); ++index) {
        const ControllerInfo& c = controllers[index];
        std::fprintf(out, "  controller %zu: %s\n", index, c.path.c_str());
        std::fprintf(out, "    serial number: %s\n", display_text(c.serial_number).c_str());
        std::fprintf(out, "    manufacturer:  %s\n", display_text(c.manufacturer).c_str());
        std::fprintf(out, "    product:       %s\n", display_text(c.product).c_str());
        std::fprintf(out, "    release %x.%02x, interface %d\n", unsigned{c.release_number} >> 8u,
                     unsigned{c.release_number} & 0xFFu,
                     c.interface_number);
        // The library may open a controller that it cannot write (hidapi on
        // Windows falls back to a handle without access): the system is
        // asked for write access itself.
        std::string reason;
        std::string advice;
        const OpenAttempt attempt = try_open_controller(c.path);
        if (!attempt.opened) {
            reason = display_text(attempt.error);
            advice = controller_open_advice(attempt.error_number);
        } else if (const WriteAccess access = controller_write_access(c.path); !access.granted) {
            reason = display_text(access.error);
            advice = controller_write_advice(access.error_number);
        } else {
            std::fputs("    can be opened for writing: yes\n", out);
            continue;
        }
        status = CHECK_CONTROLLER_NOT_USABLE;
        std::fprintf(out, "    can be opened for writing: no (%s)\n", reason.empty() ? "no reason given" : reason.c_str());
        std::fprintf(out, "    %s\n", advice.c_str());
    }
    return status;
}

void print_mapping_file(const NativeString& path, OutputMap& map, std::FILE* out)
{
    std::fprintf(out, "Mapping file: %s\n", display_path(path).c_str());
    std::fputs("  (setoutputs reads OutputsMapping.txt beside its own executable; setoutputs-check is installed in\n"
               "  the same folder, so it looks beside itself)\n",
               out);
    // Installed from the .deb, the file beside the executable is a link to
    // the one under /etc that a person edits.
    std::error_code error;
    const std::filesystem::path beside(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(beside, error))) {
        const std::filesystem::path target = std::filesystem::weakly_canonical(beside, error);
        if (!error)
            std::fprintf(out, "  It is a link to %s: edit that file.\n", display_path(target.native()).c_str());
    }
    switch (look_up_file(path)) {
    case FileLookup::regular:
        break;
    case FileLookup::missing:
        std::fputs("  Not there: every input channel drives its own output.\n", out);
        return;
    case FileLookup::too_long:
        std::fputs("  The path is longer than the system takes, so setoutputs reads no mapping file there either: "
                   "every input channel drives its own output. Move the folder to a shorter path.\n",
                   out);
        return;
    case FileLookup::not_regular:
        std::fputs("  There, but not a regular file: setoutputs does not read it; every input channel drives "
                   "its own output.\n",
                   out);
        return;
    case FileLookup::unknown:
        std::fputs("  Cannot be looked at: setoutputs does not read it; every input channel drives its own "
                   "output.\n",
                   out);
        return;
    }
    MappingExplainer explainer;
    if (!load_output_map_from(path, map, &explainer)) {
        std::fputs("  There, but cannot be opened (no access?): every input channel drives its own output.\n", out);
        return;
    }
    std::fprintf(out, "  Read: %zu records.\n", explainer.records.size());
    print_routes(map, out);
    for (const auto& [index, note] : explainer.order) {
        if (index == MappingExplainer::NO_RECORD) {
            std::fprintf(out, "line %" PRIu64 ": %s\n", note.line, note.text.c_str());
            continue;
        }
        const std::string text = explain_record(explainer.records, index);
        if (!text.empty())
            std::fprintf(out, "line %" PRIu64 ": %s\n", explainer.records[index].record.line, text.c_str());
    }
}

void print_state(const char* state, const OutputMap& map, std::FILE* out)
{
    const OutputMask mask = build_output_mask(state, map);
    std::fprintf(out, "State %s:\n", visible_text(state).c_str());
    if (std::strlen(state) > static_cast<std::size_t>(MAX_CHANNELS))
        std::fputs("  (characters after the 32nd are ignored)\n", out);
    std::fprintf(out, "  mask:   0x%016" PRIx64 "\n", mask);
    std::fputs("  report:", out);
    for (std::uint8_t byte : make_output_report(OutputCommand{mask, 0}))
        std::fprintf(out, " %02x", unsigned{byte});
    std::fputc('\n', out);
    if (mask == 0)
        std::fputs("  every output off\n", out);
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        const bool signal1 = (mask & signal1_bit(k)) != 0;
        const bool signal2 = (mask & signal2_bit(k)) != 0;
        if (signal1 || signal2)
            std::fprintf(out, "  output %d: %s\n", k + 1,
                         signal1 && signal2 ? "signal 1 and signal 2" : signal1 ? "signal 1" : "signal 2");
    }
}

void print_power_saving(Registry& registry, std::FILE* out)
{
    std::fprintf(out, "Power-saving settings under HKEY_LOCAL_MACHINE\\%s:\n",
                 display_text(CONTROLLER_KEY_PATH).c_str());
    int instances = 0;
    bool advise = false;
    for_each_controller_instance(registry, [&](RegistryKey controller_key, const std::wstring& instance,
                                               const std::wstring& settings_path) {
        ++instances;
        std::fprintf(out, "  instance %s:\n", display_text(instance).c_str());
        RegistryKey settings_key = nullptr;
        if (registry.open_key(controller_key, settings_path, RegistryAccess::read, settings_key) != REGISTRY_SUCCESS) {
            std::fputs("    no readable \"Device Parameters\" key: setoutputs passes this instance over\n", out);
            return;
        }
        bool any_on = false;
        for (const wchar_t* name : POWER_SAVING_VALUES) {
            const PowerSavingValue value = read_power_saving_value(registry, settings_key, name);
            any_on = any_on || power_saving_value_on(value);
            std::fprintf(out, "    %s: %s\n", display_text(name).c_str(), describe_value(value).c_str());
        }
        registry.close_key(settings_key);

        // Opened for writing and closed at once: nothing is written.
        RegistryKey write_key = nullptr;
        const bool writable =
            registry.open_key(controller_key, settings_path, RegistryAccess::write, write_key) == REGISTRY_SUCCESS;
        if (writable)
            registry.close_key(write_key);
        std::fprintf(out, "    setoutputs may change these values with your rights: %s\n", writable ? "yes" : "no");
        advise = advise || (any_on && !writable);
    });
    if (instances == 0)
        std::fputs("  No instance recorded: Windows has not seen a controller on this computer yet.\n", out);
    if (advise)
        std::fputs("  Run setoutputs once as administrator to switch these settings off.\n", out);
}

namespace {

// Each faulty line of the map, as setoutputs-serve logs it.
class MameMapLinter : public MameMapObserver {
public:
    explicit MameMapLinter(std::FILE* out) : out_(out) {}
    void fault(MameMapLineNumber line, MameMapFault fault, std::string_view text) override
    {
        std::fprintf(out_, "  %s (ignored)\n", user_line_fault_text(line, mame_map_fault_text(fault), text).c_str());
        ++faults;
    }
    int faults = 0;

private:
    std::FILE* out_;
};

void print_bindings(const MameBindings& bindings, std::FILE* out)
{
    if (bindings.empty())
        std::fputs("    nothing\n", out);
    for (const auto& [name, targets] : bindings) {
        std::string drives;
        for (const MameTarget& target : targets) {
            drives.append(drives.empty() ? "" : ", ").append("output ").append(std::to_string(target.output));
            drives.append(target.signals == 3 ? " (both signals)" : target.signals == 1 ? " signal 1" : " signal 2");
            drives.append(target.controller.empty() ? " of every controller" : " of " + text_excerpt(target.controller));
        }
        std::fprintf(out, "    %s -> %s\n", text_excerpt(name).c_str(), drives.c_str());
    }
}

} // namespace

void print_mame_map(const NativeString& path, std::FILE* out)
{
    std::fprintf(out, "MAME map (setoutputs-serve --mame): %s\n", display_path(path).c_str());
    std::string text;
    switch (read_mame_map_file(path, text)) {
    case MameMapFile::read:
        break;
    case MameMapFile::missing:
        std::fputs("  Not there, or not a regular file that can be opened: MAME's outputs drive nothing.\n", out);
        return;
    case MameMapFile::too_big:
        std::fputs("  Larger than 1 MiB: setoutputs-serve does not read it, and MAME's outputs drive nothing.\n", out);
        return;
    }
    MameMap map;
    MameMapLinter linter(out);
    read_mame_map(text, map, &linter);
    if (linter.faults > 0)
        std::fprintf(out, "  %d faulty line%s drive%s nothing; the rest of the map is used.\n", linter.faults,
                     linter.faults == 1 ? "" : "s", linter.faults == 1 ? "s" : "");
    std::vector<std::string> games;
    for (const MameMapEntry& entry : map.entries) {
        if (entry.section != "*" && std::find(games.begin(), games.end(), entry.section) == games.end())
            games.push_back(entry.section);
    }
    for (const std::string& game : games) {
        std::fprintf(out, "  In %s:\n", text_excerpt(game).c_str());
        print_bindings(mame_bindings_for(map, game), out);
    }
    std::fprintf(out, "  In %s:\n", games.empty() ? "every game" : "every other game");
    print_bindings(mame_bindings_for(map, "*"), out);
}

namespace {

// Each faulty line of the DMX map, as setoutputs-serve logs it.
class DmxMapLinter : public DmxMapObserver {
public:
    explicit DmxMapLinter(std::FILE* out) : out_(out) {}
    void fault(UserLineNumber line, DmxMapFault fault, std::string_view text) override
    {
        std::fprintf(out_, "  %s (ignored)\n", user_line_fault_text(line, dmx_map_fault_text(fault), text).c_str());
        ++faults;
    }
    int faults = 0;

private:
    std::FILE* out_;
};

void print_dmx_entry(const DmxMapEntry& entry, const char* controller, std::FILE* out)
{
    std::fprintf(out, "    %s: slots %d to %d drive %s to %s\n", controller, entry.first, entry.first + entry.count - 1,
                 dmx_slot_signal_text(0).c_str(), dmx_slot_signal_text(entry.count - 1).c_str());
}

} // namespace

void print_dmx_map(const NativeString& path, std::FILE* out)
{
    std::fprintf(out, "DMX map (setoutputs-serve --sacn, --artnet): %s\n", display_path(path).c_str());
    std::string text;
    DmxMap map;
    switch (read_dmx_map_file(path, text)) {
    case DmxMapFile::read: {
        DmxMapLinter linter(out);
        read_dmx_map(text, map, &linter);
        if (linter.faults > 0)
            std::fprintf(out, "  %d faulty line%s drive%s nothing; the rest of the map is used.\n", linter.faults,
                         linter.faults == 1 ? "" : "s", linter.faults == 1 ? "s" : "");
        break;
    }
    case DmxMapFile::missing:
        std::fputs("  Not there, or not a regular file that can be opened: every controller takes slots 1 to 64.\n",
                   out);
        map = default_dmx_map();
        break;
    case DmxMapFile::too_big:
        std::fputs("  Larger than 1 MiB: setoutputs-serve does not read it, and DMX drives nothing.\n", out);
        return;
    }
    std::fputs("  Slots, from output 1 signal 1, then output 1 signal 2, output 2 signal 1, ...; on from 128:\n", out);
    const DmxMapEntry* every = nullptr;
    for (const DmxMapEntry& entry : map.entries) {
        if (entry.controller == DMX_EVERY_CONTROLLER)
            every = &entry;
        else
            print_dmx_entry(entry, text_excerpt(entry.controller).c_str(), out);
    }
    if (every != nullptr)
        print_dmx_entry(*every, map.entries.size() > 1 ? "every other controller" : "every controller", out);
    else
        std::fprintf(out, "    %s: nothing\n", map.entries.empty() ? "every controller" : "every other controller");
}

namespace {

// Each faulty line of the rules, as setoutputs-serve logs it.
class OutputRulesLinter : public OutputRulesObserver {
public:
    explicit OutputRulesLinter(std::FILE* out) : out_(out) {}
    void fault(UserLineNumber line, OutputRuleFault fault, std::string_view text) override
    {
        std::fprintf(out_, "  %s\n", user_line_fault_text(line, output_rule_fault_text(fault), text).c_str());
        ++faults;
    }
    int faults = 0;

private:
    std::FILE* out_;
};

} // namespace

bool print_output_rules(const NativeString& path, bool named, std::FILE* out)
{
    std::fprintf(out, "Output rules (setoutputs-serve): %s\n", display_path(path).c_str());
    std::string text;
    switch (read_output_rules_file(path, text)) {
    case OutputRulesFile::read:
        break;
    case OutputRulesFile::missing:
        std::fputs(named ? "  Not there, or not a regular file that can be opened: setoutputs-serve --rules does "
                           "not start with it.\n"
                         : "  Not there, or not a regular file that can be opened: setoutputs-serve keeps no rules.\n",
                   out);
        return !named;
    case OutputRulesFile::too_big:
        std::fputs("  Larger than 1 MiB: setoutputs-serve does not start with it.\n", out);
        return false;
    }
    OutputRules rules;
    OutputRulesLinter linter(out);
    if (!read_output_rules(text, rules, &linter)) {
        std::fprintf(out,
                     "  %d faulty line%s: setoutputs-serve does not start with this file, and one that reads "
                     "it while running keeps the rules it had.\n",
                     linter.faults, linter.faults == 1 ? "" : "s");
        return false;
    }
    if (rules.rules.empty()) {
        std::fputs("  No rule: setoutputs-serve keeps none.\n", out);
        return true;
    }
    std::fputs("  Every report setoutputs-serve writes keeps these, whatever sent the state:\n", out);
    for (const OutputRule& rule : rules.rules) {
        OutputRules one;
        one.rules.push_back(rule);
        std::fprintf(out, "    %s (line %llu)\n", text_excerpt(output_rules_text(one), 200).c_str(),
                     static_cast<unsigned long long>(rule.line));
    }
    return true;
}

int run_check(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    const char* state = nullptr;
    NativeString mame_map;
    NativeString dmx_map;
    NativeString rules;
    bool options_done = false;
    bool extra_arguments = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_done && argument == "--help") {
            std::fputs(USAGE, out);
            return 0;
        }
        if (!options_done && argument == "--version") {
            std::fputs("setoutputs-check " SETOUTPUTS_VERSION "\n", out);
            return 0;
        }
        if (!options_done && argument == "--mame-map") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(err, "setoutputs-check: --mame-map needs a file\n%s", USAGE);
                return CHECK_USAGE_ERROR;
            }
            mame_map = native_path_argument(argv[++i]);
            continue;
        }
        if (!options_done && argument == "--dmx-map") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(err, "setoutputs-check: --dmx-map needs a file\n%s", USAGE);
                return CHECK_USAGE_ERROR;
            }
            dmx_map = native_path_argument(argv[++i]);
            continue;
        }
        if (!options_done && argument == "--rules") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(err, "setoutputs-check: --rules needs a file\n%s", USAGE);
                return CHECK_USAGE_ERROR;
            }
            rules = native_path_argument(argv[++i]);
            continue;
        }
        if (!options_done && argument == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && !argument.empty() && argument[0] == '-') {
            std::fprintf(err, "setoutputs-check: unknown option %s\n%s", argv[i], USAGE);
            return CHECK_USAGE_ERROR;
        }
        if (state == nullptr)
            state = argv[i];
        else
            extra_arguments = true;
    }

    std::fputs("setoutputs-check " SETOUTPUTS_VERSION ": what setoutputs sees on this computer. Nothing is written.\n\n",
               out);
    const int status = print_controllers(out);
    std::fputc('\n', out);

    OutputMap map;
    reset_output_map(map);
    NativeString path;
    if (mapping_file_path(path))
        print_mapping_file(path, map, out);
    else
        std::fputs("Mapping file: the system does not say where this executable is, so setoutputs would read no "
                   "mapping file either.\n",
                   out);

    if (state != nullptr) {
        std::fputc('\n', out);
        print_state(state, map, out);
        if (extra_arguments)
            std::fputs("  (further arguments are ignored, as setoutputs ignores them)\n", out);
    }

    std::fputc('\n', out);
    if (!mame_map.empty() || file_beside_executable(MAME_MAP_FILE_NAME, mame_map))
        print_mame_map(mame_map, out);
    else
        std::fputs("MAME map: the system does not say where this executable is; give one with --mame-map.\n", out);

    std::fputc('\n', out);
    if (!dmx_map.empty() || file_beside_executable(DMX_MAP_FILE_NAME, dmx_map))
        print_dmx_map(dmx_map, out);
    else
        std::fputs("DMX map: the system does not say where this executable is; give one with --dmx-map.\n", out);

    std::fputc('\n', out);
    const bool rules_named = !rules.empty();
    bool rules_taken = true;
    if (rules_named || file_beside_executable(OUTPUT_RULES_FILE_NAME, rules))
        rules_taken = print_output_rules(rules, rules_named, out);
    else
        std::fputs("Output rules: the system does not say where this executable is; give them with --rules.\n", out);

    if (const auto registry = system_registry()) {
        std::fputc('\n', out);
        print_power_saving(*registry, out);
    }
    return !rules_taken && status == CHECK_ALL_CONTROLLERS_USABLE ? CHECK_FAULTY_RULES : status;
}
