/*
 * Drives disable_usb_power_saving against a MemoryRegistry and checks what it writes, what it
 * prints and what it leaves open. A table of cases covers which of the four values under an
 * instance's Device Parameters key get zeroed, in which order and with how many writable opens;
 * another test shows other values and keys are left as they were. The last test runs once cleanly
 * to collect the list of registry calls, then reruns with each call failing in turn and checks
 * exactly which values stay nonzero and whether the message is printed.
 */
#include "host/usb_power_saving.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_registry.h"
#include "../test_text.h"

namespace {

// Only instances below this controller key are handled; the PID_5751 case shows a neighbouring
// controller is left alone.
const std::wstring CONTROLLER = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5750";

std::wstring settings_of(const std::wstring& instance)
{
    return CONTROLLER + L"\\" + instance + L"\\Device Parameters";
}

// Little-endian DWORD bytes for 0 and 1.
const std::vector<std::uint8_t> DWORD_0 = {0, 0, 0, 0};
const std::vector<std::uint8_t> DWORD_1 = {1, 0, 0, 0};

// Runs the step; returns what it printed. (tmpfile() wants the root
// directory on Windows; the working directory does as well.)
std::string disable_with(MemoryRegistry& registry)
{
    // Used only when tmpfile fails; it sits in the working directory and is removed afterwards.
    constexpr char FALLBACK_FILE[] = "setoutputs-power-output.tmp";
    std::FILE* out = std::tmpfile();
    const bool fallback = out == nullptr;
    if (fallback)
        out = std::fopen(FALLBACK_FILE, "w+b");
    if (out == nullptr) {
        ADD_FAILURE() << "no file to print to";
        return {};
    }
    disable_usb_power_saving(registry, out);
    std::string printed;
    // Rewound first, because the step leaves the file position at the end of what it printed.
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        printed.push_back(static_cast<char>(c));
    std::fclose(out);
    if (fallback)
        std::remove(FALLBACK_FILE);
    return printed;
}

// One table row: what setup puts in the registry, the writes expected in order, the expected count
// of writable opens and the exact text printed.
struct PowerCase {
    const char* name;
    std::function<void(MemoryRegistry&)> setup;
    std::vector<MemoryWrite> writes;
    int writable_opens;
    std::string printed;
};

// The write expected for a value that was nonzero: the same key, type and size, every byte zero.
MemoryWrite zeroed(const std::wstring& instance, const std::wstring& value, std::uint32_t type, std::size_t size)
{
    return MemoryWrite{settings_of(instance), value, MemoryValue{type, std::vector<std::uint8_t>(size, 0)}};
}

// Printed once for each nonzero value whose key cannot be opened for writing.
const std::string MESSAGE = "Failed to open writable registry key.";

TEST(UsbPowerSaving, Cases)
{
    // The step enumerates 255-character instance names but passes over 300-character ones, as the
    // cases below expect.
    const std::wstring name_255(255, L'a');
    const std::wstring name_240 = L"5&" + std::wstring(238, L'b');
    const PowerCase cases[] = {
        {"all zero or absent",
         [](MemoryRegistry& r) {
             // Zero or absent values are neither written nor the cause of a writable open.
             r.set(settings_of(L"A"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_0);
             r.set(settings_of(L"A"), L"EnhancedPowerManagementEnabled", REGISTRY_DWORD, DWORD_0);
         },
         {}, 0, ""},
        {"one value on",
         [](MemoryRegistry& r) { r.set(settings_of(L"A"), L"SelectiveSuspendEnabled", REGISTRY_DWORD, DWORD_1); },
         {zeroed(L"A", L"SelectiveSuspendEnabled", REGISTRY_DWORD, 4)}, 1, ""},
        {"all four on, in order, one writable open",
         [](MemoryRegistry& r) {
             // Set in another order; the expected writes show the step queries the four names in
             // its own fixed order, not the order they were set.
             for (const wchar_t* value : {L"SelectiveSuspendEnabled", L"EnhancedPowerManagementEnabled",
                                          L"DeviceSelectiveSuspended", L"AllowIdleIrpInD3"})
                 r.set(settings_of(L"A"), value, REGISTRY_DWORD, DWORD_1);
         },
         {zeroed(L"A", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4),
          zeroed(L"A", L"DeviceSelectiveSuspended", REGISTRY_DWORD, 4),
          zeroed(L"A", L"EnhancedPowerManagementEnabled", REGISTRY_DWORD, 4),
          zeroed(L"A", L"SelectiveSuspendEnabled", REGISTRY_DWORD, 4)},
         1, ""},
        {"two instances in enumeration order",
         [](MemoryRegistry& r) {
             // Z is created before B, so it is enumerated and written first; {0,0,1,0} shows any
             // nonzero byte counts.
             r.set(settings_of(L"Z"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
             r.set(settings_of(L"B"), L"AllowIdleIrpInD3", REGISTRY_DWORD, {0, 0, 1, 0});
         },
         {zeroed(L"Z", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4), zeroed(L"B", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4)},
         2, ""},
        {"one-byte binary",
         [](MemoryRegistry& r) { r.set(settings_of(L"A"), L"SelectiveSuspendEnabled", REGISTRY_BINARY, {1}); },
         {zeroed(L"A", L"SelectiveSuspendEnabled", REGISTRY_BINARY, 1)}, 1, ""},
        {"one-byte then four-byte value",
         [](MemoryRegistry& r) {
             // A single writable open serves values of different types and sizes within one
             // instance.
             r.set(settings_of(L"A"), L"DeviceSelectiveSuspended", REGISTRY_BINARY, {1});
             r.set(settings_of(L"A"), L"SelectiveSuspendEnabled", REGISTRY_DWORD, DWORD_1);
         },
         {zeroed(L"A", L"DeviceSelectiveSuspended", REGISTRY_BINARY, 1),
          zeroed(L"A", L"SelectiveSuspendEnabled", REGISTRY_DWORD, 4)},
         1, ""},
        {"four-byte nonzero then one-byte zero",
         [](MemoryRegistry& r) {
             // Nonzero only in its last byte; the zero one-byte value after it is not written.
             r.set(settings_of(L"A"), L"AllowIdleIrpInD3", REGISTRY_DWORD, {0, 0, 0, 1});
             r.set(settings_of(L"A"), L"DeviceSelectiveSuspended", REGISTRY_BINARY, {0});
         },
         {zeroed(L"A", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4)}, 1, ""},
        {"empty value and larger value left alone",
         [](MemoryRegistry& r) {
             // Zero-length and eight-byte values lie outside the 1-to-4-byte range, so they are
             // skipped with no writable open.
             r.set(settings_of(L"A"), L"AllowIdleIrpInD3", REGISTRY_BINARY, {});
             r.set(settings_of(L"A"), L"SelectiveSuspendEnabled", 11 /* QWORD */, {1, 0, 0, 0, 0, 0, 0, 0});
         },
         {}, 0, ""},
        {"write access denied, two values on",
         [](MemoryRegistry& r) {
             // With write denied, each of the two nonzero values tries the writable open again and
             // prints the message, so it appears twice.
             r.set(settings_of(L"A"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
             r.set(settings_of(L"A"), L"SelectiveSuspendEnabled", REGISTRY_DWORD, DWORD_1);
             r.key(settings_of(L"A")).deny_write = true;
         },
         {}, 0, MESSAGE + MESSAGE},
        {"controller key missing",
         [](MemoryRegistry& r) { r.set(L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0483&PID_5751\\A\\Device Parameters",
                                       L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1); },
         {}, 0, ""},
        {"instance without settings key is passed over",
         [](MemoryRegistry& r) {
             // A has no Device Parameters key: its read open fails as not found, with no message,
             // and B is still handled.
             r.key(CONTROLLER + L"\\A");
             r.set(settings_of(L"B"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
         },
         {zeroed(L"B", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4)}, 1, ""},
        {"255-character instance name, then another",
         [&](MemoryRegistry& r) {
             r.set(settings_of(name_255), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
             r.set(settings_of(L"B"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
         },
         {zeroed(name_255, L"AllowIdleIrpInD3", REGISTRY_DWORD, 4), zeroed(L"B", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4)},
         2, ""},
        {"240-character instance name",
         [&](MemoryRegistry& r) { r.set(settings_of(name_240), L"SelectiveSuspendEnabled", REGISTRY_DWORD, DWORD_1); },
         {zeroed(name_240, L"SelectiveSuspendEnabled", REGISTRY_DWORD, 4)}, 1, ""},
        {"instance name too long to enumerate is passed over",
         [](MemoryRegistry& r) {
             // Too long to be enumerated: it is skipped and enumeration goes on to B.
             r.set(settings_of(std::wstring(300, L'x')), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
             r.set(settings_of(L"B"), L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
         },
         {zeroed(L"B", L"AllowIdleIrpInD3", REGISTRY_DWORD, 4)}, 1, ""},
    };
    // Each case gets a fresh registry, so writes and counters start empty.
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRegistry registry;
        c.setup(registry);
        EXPECT_EQ(disable_with(registry), c.printed);
        EXPECT_EQ(registry.writes, c.writes);
        EXPECT_EQ(registry.writable_opens, c.writable_opens);
        EXPECT_EQ(registry.open_handles, 0) << "a key was left open";
        EXPECT_EQ(registry.bad_handle_uses, 0);
    }
}

TEST(UsbPowerSaving, OtherValuesAndKeysAreUntouched)
{
    MemoryRegistry registry;
    registry.set(settings_of(L"A"), L"SelectiveSuspendEnabled", REGISTRY_DWORD, DWORD_1);
    // Other names in the same key, and a power value name on the instance key above it, must
    // survive unchanged.
    registry.set(settings_of(L"A"), L"SymbolicName", REGISTRY_SZ, {'x', 0, 0, 0});
    registry.set(settings_of(L"A"), L"OtherFlag", REGISTRY_DWORD, DWORD_1);
    registry.set(CONTROLLER + L"\\A", L"AllowIdleIrpInD3", REGISTRY_DWORD, DWORD_1);
    disable_with(registry);
    const auto& settings = registry.find(settings_of(L"A"))->values;
    EXPECT_EQ(settings.at(L"SelectiveSuspendEnabled"), (MemoryValue{REGISTRY_DWORD, DWORD_0}));
    EXPECT_EQ(settings.at(L"SymbolicName"), (MemoryValue{REGISTRY_SZ, {'x', 0, 0, 0}}));
    EXPECT_EQ(settings.at(L"OtherFlag"), (MemoryValue{REGISTRY_DWORD, DWORD_1}));
    EXPECT_EQ(registry.find(CONTROLLER + L"\\A")->values.at(L"AllowIdleIrpInD3"), (MemoryValue{REGISTRY_DWORD, DWORD_1}));
}

TEST(UsbPowerSaving, EachRegistryCallFailingInTurn)
{
    const auto setup = [](MemoryRegistry& registry) {
        for (const wchar_t* instance : {L"A", L"B"}) {
            // Two nonzero values per instance, a DWORD and a one-byte binary, so each instance has
            // two queries and two sets that can fail.
            registry.set(settings_of(instance), L"DeviceSelectiveSuspended", REGISTRY_DWORD, DWORD_1);
            registry.set(settings_of(instance), L"SelectiveSuspendEnabled", REGISTRY_BINARY, {1});
        }
    };
    // Values still nonzero after the run, as "<instance>|<value>".
    const auto left_on = [](const MemoryRegistry& registry) {
        std::vector<std::wstring> on;
        for (const wchar_t* instance : {L"A", L"B"}) {
            for (const auto& [name, value] : registry.find(settings_of(instance))->values) {
                // Compared with zeros of the same length, so an empty value counts as off.
                if (value.data != std::vector<std::uint8_t>(value.data.size(), 0))
                    on.push_back(std::wstring(instance) + L"|" + name);
            }
        }
        return on;
    };
    const std::vector<std::wstring> all_on = {L"A|DeviceSelectiveSuspended", L"A|SelectiveSuspendEnabled",
                                              L"B|DeviceSelectiveSuspended", L"B|SelectiveSuspendEnabled"};

    // A run with no failure proves everything gets switched off and records the full call list
    // whose indexes are failed one by one below.
    MemoryRegistry clean;
    setup(clean);
    disable_with(clean);
    ASSERT_TRUE(left_on(clean).empty());

    // The calls before the failing one are the same as in the clean run, so index failing names
    // the same call in both.
    for (std::size_t failing = 0; failing < clean.calls.size(); ++failing) {
        const std::wstring& call = clean.calls[failing];
        SCOPED_TRACE(message_text(call) + " fails");
        MemoryRegistry registry;
        setup(registry);
        registry.failing_call = static_cast<int>(failing);
        const std::string printed = disable_with(registry);
        EXPECT_EQ(registry.open_handles, 0) << "a key was left open";
        EXPECT_EQ(registry.bad_handle_uses, 0);

        // What the failure may leave on; everything else is switched off.
        const bool write_open_failed = call.rfind(L"open ", 0) == 0 && call.ends_with(L" write");
        std::vector<std::wstring> expected;
        const auto instance_of = [&](const std::wstring& text) {
            // Instance calls carry the settings key path; any path not holding A's is taken as
            // B's.
            return text.find(L"\\A\\Device Parameters") != std::wstring::npos ? L"A" : L"B";
        };
        // Failing to open the controller or to enumerate the first instance stops the whole step,
        // so nothing is switched off.
        if (call == L"open " + CONTROLLER + L" read" || call == L"enum 0") {
            expected = all_on;
        } else if (call == L"enum 1") {
            expected = {L"B|DeviceSelectiveSuspended", L"B|SelectiveSuspendEnabled"};
        } else if (call.rfind(L"open ", 0) == 0 && call.ends_with(L" read")) {
            // A failed read open of one instance skips only that instance: both its values stay
            // on.
            const std::wstring instance = instance_of(call);
            expected = {instance + L"|DeviceSelectiveSuspended", instance + L"|SelectiveSuspendEnabled"};
        } else if (write_open_failed) {
            // Tried again, successfully, at the instance's next nonzero value.
            expected = {std::wstring(instance_of(call)) + L"|DeviceSelectiveSuspended"};
        } else if (call.rfind(L"query ", 0) == 0 || call.rfind(L"set ", 0) == 0) {
            // Left on, if it is there at all.
            const std::wstring value = instance_of(call) + call.substr(call.find(L'|'));
            // Queries of AllowIdleIrpInD3, never set here, also appear in calls; their failure
            // leaves nothing on, while a failing query or set of a present value leaves just that
            // value on.
            if (std::find(all_on.begin(), all_on.end(), value) != all_on.end())
                expected = {value};
        }
        // Calls not matched above, such as closes or an enumeration past the last instance, must
        // leave everything off.
        EXPECT_EQ(left_on(registry), expected);
        // Only a failed writable open prints; failed enumerations, reads, queries and sets print
        // nothing.
        EXPECT_EQ(printed, write_open_failed ? MESSAGE : "");
    }
}

} // namespace
