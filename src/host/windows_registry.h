// The Windows registry, in the 32-bit view.
#pragma once

#include "host/registry.h"

// The Registry used on Windows: each method forwards to the matching Win32 call and returns its
// status, with keys opened through the 32-bit view, so 32-bit and 64-bit builds see the same keys.
class WindowsRegistry final : public Registry {
public:
    long open_key(RegistryKey parent, const std::wstring& path, RegistryAccess access, RegistryKey& key) override;
    long enum_subkey(RegistryKey key, std::uint32_t index, wchar_t* name, std::uint32_t& length) override;
    long query_value(RegistryKey key, const wchar_t* name, std::uint32_t& type, std::uint8_t* data,
                     std::uint32_t& size) override;
    long set_value(RegistryKey key, const wchar_t* name, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size) override;
    void close_key(RegistryKey key) override;
};
