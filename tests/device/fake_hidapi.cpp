#include "fake_hidapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include <hidapi.h>

#include "device/device_link.h"

FakeHidapi fake_hidapi;

struct hid_device_ {
    std::string path;
    bool nonblocking = false;
};

void reset_fake_hidapi()
{
    fake_hidapi = FakeHidapi{};
    hid_library_state = HidLibraryState{};
}

std::string fake_controller_path(int index)
{
    return "/dev/hidraw" + std::to_string(index);
}

namespace {
// Records a call; true when it is the one that must fail.
bool record(std::string call)
{
    fake_hidapi.calls.push_back(std::move(call));
    return static_cast<int>(fake_hidapi.calls.size()) - 1 == fake_hidapi.failing_call;
}

constexpr const wchar_t* FAILURE = L"the stand-in's failure";

int take_front(std::deque<int>& results)
{
    if (results.empty())
        return 0;
    const int result = results.front();
    results.pop_front();
    return result;
}
}

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    int result = take_front(fake_hidapi.init_results);
    if (record("hid_init"))
        result = -1;
    fake_hidapi.global_error = result == 0 ? L"Success" : FAILURE;
    return result;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    const int result = take_front(fake_hidapi.exit_results);
    fake_hidapi.global_error = L"Success";
    return record("hid_exit") ? -1 : result;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    char call[64];
    std::snprintf(call, sizeof call, "hid_enumerate %04x:%04x", vendor_id, product_id);
    int count = fake_hidapi.controllers;
    if (!fake_hidapi.enumerations.empty()) {
        count = fake_hidapi.enumerations.front();
        fake_hidapi.enumerations.pop_front();
    }
    if (record(call)) {
        fake_hidapi.global_error = FAILURE;
        return nullptr;
    }
    fake_hidapi.global_error = count > 0 ? L"Success" : L"No HID devices with requested VID/PID found in the system.";
    hid_device_info* first = nullptr;
    for (int index = count - 1; index >= 0; --index) {
        auto* entry = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        const std::string path = static_cast<std::size_t>(index) < fake_hidapi.paths.size()
                                     ? fake_hidapi.paths[static_cast<std::size_t>(index)]
                                     : fake_controller_path(index);
        entry->path = static_cast<char*>(std::malloc(path.size() + 1));
        std::memcpy(entry->path, path.c_str(), path.size() + 1);
        entry->vendor_id = vendor_id;
        entry->product_id = product_id;
        const std::wstring serial = L"SN" + std::to_wstring(index);
        entry->serial_number = static_cast<wchar_t*>(std::malloc((serial.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(entry->serial_number, serial.c_str(), serial.size() + 1);
        entry->release_number = static_cast<unsigned short>(0x0100 + index);
        entry->next = first;
        first = entry;
    }
    if (first != nullptr)
        ++fake_hidapi.live_lists;
    return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs)
{
    record("hid_free_enumeration");
    if (devs != nullptr)
        --fake_hidapi.live_lists;
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path)
{
    if (record(std::string("hid_open_path ") + path) || fake_hidapi.failing_paths.count(path) != 0) {
        fake_hidapi.global_error = FAILURE;
        return nullptr;
    }
    ++fake_hidapi.live_handles;
    return new hid_device_{path};
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (record("hid_set_nonblocking " + std::to_string(nonblock)))
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    const bool failing = record("hid_write " + std::to_string(length));
    fake_hidapi.writes.emplace_back(data, data + length);
    fake_hidapi.written_paths.push_back(dev->path);
    return failing ? -1 : fake_hidapi.write_result;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev)
{
    record(dev == nullptr ? "hid_error" : "hid_error device");
    return dev == nullptr ? fake_hidapi.global_error.c_str() : FAILURE;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev)
{
    record("hid_close");
    --fake_hidapi.live_handles;
    delete dev;
}

} // extern "C"
