// An in-memory registry for the power-saving fix-up's tests: keys in
// insertion order, values with their type and bytes, keys that refuse write
// access, and a record of every handle and every write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/registry.h"

struct MemoryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const MemoryValue&) const = default;
};

struct MemoryKey {
    std::wstring name;
    std::vector<std::unique_ptr<MemoryKey>> subkeys;
    std::map<std::wstring, MemoryValue> values;
    bool deny_write = false;
};

struct MemoryWrite {
    std::wstring key_path;  // below HKEY_LOCAL_MACHINE
    std::wstring value_name;
    MemoryValue value;
    bool operator==(const MemoryWrite&) const = default;
};

class MemoryRegistry final : public Registry {
public:
    // Creates the key (and its parents) below HKEY_LOCAL_MACHINE.
    MemoryKey& key(const std::wstring& path);
    void set(const std::wstring& key_path, const std::wstring& value_name, std::uint32_t type,
             std::vector<std::uint8_t> data);
    const MemoryKey* find(const std::wstring& path) const;

    long open_key(RegistryKey parent, const std::wstring& path, RegistryAccess access, RegistryKey& key) override;
    long enum_subkey(RegistryKey key, std::uint32_t index, wchar_t* name, std::uint32_t& length) override;
    long query_value(RegistryKey key, const wchar_t* name, std::uint32_t& type, std::uint8_t* data,
                     std::uint32_t& size) override;
    long set_value(RegistryKey key, const wchar_t* name, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size) override;
    void close_key(RegistryKey key) override;

    // Every call: "open <path> read|write", "enum <index>",
    // "query <key path>|<value>", "set <key path>|<value>", "close <path>".
    std::vector<std::wstring> calls;
    // The 0-based number of one call that fails (-1 for none): an open, a
    // query or a set with access denied, an enumeration with "key deleted".
    int failing_call = -1;

    std::vector<MemoryWrite> writes;
    int writable_opens = 0;     // successful opens with write access
    int open_handles = 0;       // opened and not yet closed
    int bad_handle_uses = 0;    // calls on a handle that is not open, or not writable for set_value

private:
    struct Handle {
        MemoryKey* key;
        std::wstring path;
        bool writable;
    };
    Handle* handle_of(RegistryKey key);
    bool record(std::wstring call);

    MemoryKey root_;
    std::set<std::unique_ptr<Handle>> handles_;
};
