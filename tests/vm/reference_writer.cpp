// The benchmark's yardstick: the least a program can do for what setoutputs
// does with a state string, making the same hidapi calls in the same order
// (count, then per controller: init, enumerate, open, non-blocking, free,
// write, close, exit), with nothing else around them.
#include <cstdint>
#include <cstring>

#include <hidapi.h>

int main(int argc, char** argv)
{
    hid_init();
    hid_device_info* list = hid_enumerate(0x0483, 0x5750);
    int count = 0;
    for (hid_device_info* entry = list; entry != nullptr; entry = entry->next)
        ++count;
    hid_free_enumeration(list);
    hid_exit();
    if (argc < 2 || count <= 0)
        return 0;

    std::uint64_t mask = 0;
    const std::size_t length = std::strlen(argv[1]);
    for (std::size_t p = 0; p < length && p < 32; ++p) {
        const char c = argv[1][p];
        const int value = c >= '0' && c <= '9' ? c - '0' : 0;
        const int k = static_cast<int>(p);
        if (value & 1)
            mask |= std::uint64_t{1} << (32 * (k / 16) + 16 + k % 16);
        if (value & 2)
            mask |= std::uint64_t{1} << (32 * (k / 16) + k % 16);
    }
    unsigned char report[10] = {};
    for (int i = 0; i < 8; ++i)
        report[1 + i] = static_cast<unsigned char>(mask >> (8 * i));

    for (int index = 0; index < count; ++index) {
        hid_init();
        list = hid_enumerate(0x0483, 0x5750);
        hid_device_info* entry = list;
        for (int i = 0; i < index && entry != nullptr; ++i)
            entry = entry->next;
        hid_device* device = entry != nullptr ? hid_open_path(entry->path) : nullptr;
        if (device != nullptr)
            hid_set_nonblocking(device, 1);
        hid_free_enumeration(list);
        if (device != nullptr) {
            hid_write(device, report, sizeof report);
            hid_close(device);
        }
        hid_exit();
    }
    return 0;
}
