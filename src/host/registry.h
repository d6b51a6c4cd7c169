// The registry calls the power-saving fix-up makes, behind an interface so
// that the fix-up runs against the Windows registry in the tool and against
// an in-memory registry in tests.
#pragma once

#include <cstdint>
#include <string>

using RegistryKey = void*;

// The root key the fix-up starts from: HKEY_LOCAL_MACHINE.
constexpr RegistryKey REGISTRY_LOCAL_MACHINE = nullptr;

enum class RegistryAccess { read, write };

// Status codes, with the Windows error numbers.
constexpr long REGISTRY_SUCCESS = 0;
constexpr long REGISTRY_FILE_NOT_FOUND = 2;
constexpr long REGISTRY_ACCESS_DENIED = 5;
constexpr long REGISTRY_MORE_DATA = 234;
constexpr long REGISTRY_NO_MORE_ITEMS = 259;

// Value types, as Windows numbers them.
constexpr std::uint32_t REGISTRY_SZ = 1;
constexpr std::uint32_t REGISTRY_BINARY = 3;
constexpr std::uint32_t REGISTRY_DWORD = 4;

class Registry {
public:
    virtual ~Registry() = default;

    // Opens `path` below `parent` in the 32-bit registry view.
    virtual long open_key(RegistryKey parent, const std::wstring& path, RegistryAccess access, RegistryKey& key) = 0;

    // `length` holds the capacity of `name` in characters, terminator
    // included; on success it holds the name's length without it.
    virtual long enum_subkey(RegistryKey key, std::uint32_t index, wchar_t* name, std::uint32_t& length) = 0;

    // `size` holds the capacity of `data` in bytes; on success it holds the
    // value's size.
    virtual long query_value(RegistryKey key, const wchar_t* name, std::uint32_t& type, std::uint8_t* data,
                             std::uint32_t& size) = 0;

    virtual long set_value(RegistryKey key, const wchar_t* name, std::uint32_t type, const std::uint8_t* data,
                           std::uint32_t size) = 0;

    virtual void close_key(RegistryKey key) = 0;
};
