#include "host/device_node.h"

#include <windows.h>

#include <vector>

// The same CreateFileW that hidapi's open makes: read and write, shared, for
// overlapped calls; hidapi's own CreateFileW of the interface then shares
// the open device.
HeldDeviceNode hold_device_node(const std::string& path)
{
    HeldDeviceNode node;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return node;
    std::vector<wchar_t> wide(static_cast<std::size_t>(length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), length) <= 0)
        return node;
    HANDLE handle = CreateFileW(wide.data(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        node.held = true;
        node.handle = reinterpret_cast<std::intptr_t>(handle);
    }
    return node;
}

void release_device_node(HeldDeviceNode& node)
{
    if (node.held)
        CloseHandle(reinterpret_cast<HANDLE>(node.handle));
    node.held = false;
}
