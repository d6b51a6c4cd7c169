/*
 * Maps the Registry interface onto the Win32 registry calls, returning each status unchanged and
 * copying counters to and from DWORDs. Every key opens in the 32-bit view.
 */
#include "host/windows_registry.h"

#include <windows.h>

namespace {
HKEY to_hkey(RegistryKey key)
{
    // REGISTRY_LOCAL_MACHINE stands for HKEY_LOCAL_MACHINE; any other key is an HKEY that open_key
    // stored.
    return key == REGISTRY_LOCAL_MACHINE ? HKEY_LOCAL_MACHINE : static_cast<HKEY>(key);
}
}

long WindowsRegistry::open_key(RegistryKey parent, const std::wstring& path, RegistryAccess access, RegistryKey& key)
{
    const REGSAM rights = (access == RegistryAccess::write ? KEY_WRITE : KEY_READ) | KEY_WOW64_32KEY;
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyExW(to_hkey(parent), path.c_str(), 0, rights, &opened);
    // On failure the key is left null rather than holding whatever the call wrote.
    key = status == ERROR_SUCCESS ? opened : nullptr;
    return status;
}

long WindowsRegistry::enum_subkey(RegistryKey key, std::uint32_t index, wchar_t* name, std::uint32_t& length)
{
    DWORD characters = length;
    // Given in characters, terminator included; on success it comes back as the name's length
    // without the terminator.
    const LSTATUS status = RegEnumKeyExW(to_hkey(key), index, name, &characters, nullptr, nullptr, nullptr, nullptr);
    length = characters;
    return status;
}

long WindowsRegistry::query_value(RegistryKey key, const wchar_t* name, std::uint32_t& type, std::uint8_t* data,
                                  std::uint32_t& size)
{
    DWORD value_type = 0;
    DWORD value_size = size;
    const LSTATUS status = RegQueryValueExW(to_hkey(key), name, nullptr, &value_type, data, &value_size);
    type = value_type;
    size = value_size;
    return status;
}

long WindowsRegistry::set_value(RegistryKey key, const wchar_t* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size)
{
    return RegSetValueExW(to_hkey(key), name, 0, type, data, size);
}

void WindowsRegistry::close_key(RegistryKey key)
{
    RegCloseKey(to_hkey(key));
}
