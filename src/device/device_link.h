// The link to the output controllers: counting, opening, writing one output
// report and closing, over hidapi. The HID library is initialised only while
// it is needed: lazily by the first operation, and shut down again whenever
// no controller handle is open at the end of a count or a close.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/output_mask_bits.h"

struct hid_device_;
using ControllerHandle = hid_device_*;

constexpr unsigned short CONTROLLER_VENDOR_ID = 0x0483;
constexpr unsigned short CONTROLLER_PRODUCT_ID = 0x5750;

struct HidLibraryState {
    bool initialised = false;      // as far as this link knows
    std::int32_t open_count = 0;   // handles opened and not yet closed
};

// The one process-wide state of the link.
extern HidLibraryState hid_library_state;

struct OutputCommand {
    OutputMask mask = 0;
    std::uint8_t trailing_byte = 0;
};

constexpr std::size_t OUTPUT_REPORT_SIZE = 10;

// Byte 0 is report number 0, bytes 1-8 the mask least significant byte
// first, byte 9 the trailing byte.
using OutputReport = std::array<std::uint8_t, OUTPUT_REPORT_SIZE>;

OutputReport make_output_report(const OutputCommand& command);

void ensure_initialised();
void release_if_idle();

std::int32_t count_devices();

struct hid_device_info;

// One enumeration of the controllers, each entry handed to `visit`, with the
// library's lifetime handled as count_devices handles it. With `failure`,
// the library's own words are kept there when it could not be initialised
// or the enumeration failed (rather than found none); it stays empty
// otherwise.
void walk_controllers(const std::function<void(const hid_device_info&)>& visit, std::wstring* failure = nullptr);

// What the enumeration tells about one controller.
struct ControllerInfo {
    std::string path;
    std::wstring serial_number;
    std::wstring manufacturer;
    std::wstring product;
    unsigned short release_number = 0;  // binary-coded decimal, 0x0100 is 1.00
    int interface_number = -1;
};

struct ControllerListing {
    std::vector<ControllerInfo> controllers;
    bool library_failed = false;  // the HID library could not look for controllers
    std::wstring error;           // its own words then
};

// Each controller of one enumeration, in the order the run writes them,
// with the library's lifetime handled as count_devices handles it.
ControllerListing list_controllers();

struct OpenAttempt {
    bool opened = false;
    std::wstring error;      // the library's own words when it failed
    int error_number = 0;    // errno right after a failed open
};

// Opens the controller at `path` as the run would and closes it at once;
// nothing is written.
OpenAttempt try_open_controller(const std::string& path);

// Opens the controller at the 0-based index of a fresh enumeration; nullptr
// when there is no such entry or it cannot be opened.
ControllerHandle open_device_at(std::int32_t index);

bool send_output_report(ControllerHandle handle, const OutputCommand& command);

void close_device(ControllerHandle handle);

// For a holder that keeps controllers open (setoutputs-serve): opens the
// controller at `path` as open_device_at opens an entry, and keeps it;
// nullptr, with `attempt` saying why, when it cannot be opened. Close it with
// close_device. Like every call above, not for two threads at once.
ControllerHandle open_controller_path(const std::string& path, OpenAttempt& attempt);

// Writes one report; true when the library took it, as send_output_report
// counts it. Touches nothing but the handle, so each open controller may be
// written from a thread of its own.
bool write_output_report(ControllerHandle handle, const OutputReport& report);
