// hidapi for the panel's browser test: setoutputs-serve built with this in
// place of the library sees SETOUTPUTS_STAND_IN_CONTROLLERS controllers
// (paths stand-in/0, stand-in/1, ..., serial numbers SI0, SI1, ..., or SI0
// for all while SETOUTPUTS_STAND_IN_SAME_SERIAL is set, or those that
// SETOUTPUTS_STAND_IN_SERIALS lists, "SI0,SI0,,SI9": none where empty) and
// appends each report written to the file SETOUTPUTS_STAND_IN_LOG, a line
// "stand-in/N: 00 04 00 01 ..." each (while SETOUTPUTS_STAND_IN_TIMES is set,
// ending in " @MS", the time of the write on the monotonic clock, in
// milliseconds). While the file SETOUTPUTS_STAND_IN_STALL
// names exists, a write to stand-in/0 waits, as a controller that stopped
// taking reports does; while the file SETOUTPUTS_STAND_IN_OPEN_HANG names
// exists, so does an open of stand-in/0: the system's open of its node
// (host/device_node.h, which the stand-in takes the place of too) and
// hidapi's open alike. Thread-safe, as the server's workers write at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <hidapi.h>

#include "host/device_node.h"

struct hid_device_ {
    std::string path;
};

namespace {
std::mutex mutex;

int controllers()
{
    const char* count = std::getenv("SETOUTPUTS_STAND_IN_CONTROLLERS");
    return count != nullptr ? std::atoi(count) : 0;
}

void wait_while_open_hangs(const std::string& path)
{
    const char* hang = std::getenv("SETOUTPUTS_STAND_IN_OPEN_HANG");
    while (hang != nullptr && path == "stand-in/0" && access(hang, F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

char* copy(const std::string& text)
{
    char* result = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}
} // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }
int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info* first = nullptr;
    for (int index = controllers() - 1; index >= 0; --index) {
        auto* entry = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        entry->path = copy("stand-in/" + std::to_string(index));
        entry->vendor_id = vendor_id;
        entry->product_id = product_id;
        // SETOUTPUTS_STAND_IN_SAME_SERIAL: every controller has serial number
        // SI0, as two units of a batch may.
        const bool same = std::getenv("SETOUTPUTS_STAND_IN_SAME_SERIAL") != nullptr;
        std::wstring serial = L"SI" + std::to_wstring(same ? 0 : index);
        if (const char* listed = std::getenv("SETOUTPUTS_STAND_IN_SERIALS")) {
            std::string rest = std::string(listed) + ",";
            for (int skipped = 0; skipped < index && rest.find(',') != std::string::npos; ++skipped)
                rest.erase(0, rest.find(',') + 1);
            const std::string own = rest.substr(0, rest.find(','));
            serial.assign(own.begin(), own.end());
        }
        entry->serial_number = static_cast<wchar_t*>(std::malloc((serial.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(entry->serial_number, serial.c_str(), serial.size() + 1);
        entry->next = first;
        first = entry;
    }
    return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs)
{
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
    wait_while_open_hangs(path);
    return new hid_device_{path};
}
int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device*, int) { return 0; }

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    const char* stall = std::getenv("SETOUTPUTS_STAND_IN_STALL");
    while (stall != nullptr && dev->path == "stand-in/0" && access(stall, F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string line = dev->path + ":";
    for (size_t i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", unsigned{data[i]});
        line += byte;
    }
    if (std::getenv("SETOUTPUTS_STAND_IN_TIMES") != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, " @%.3f", static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6);
        line += stamp;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (const char* log = std::getenv("SETOUTPUTS_STAND_IN_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
    return static_cast<int>(length);
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) { delete dev; }
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device*) { return L"the stand-in's failure"; }

} // extern "C"

HeldDeviceNode hold_device_node(const std::string& path)
{
    wait_while_open_hangs(path);
    return HeldDeviceNode{};
}

void release_device_node(HeldDeviceNode&) {}
