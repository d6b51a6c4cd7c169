/*
 * Implements the Registry interface over a tree of MemoryKey nodes rooted at root_, so the
 * power-saving step can run with no real registry. Tests build the tree with key and set, which
 * create missing keys and append new children, so enumeration follows creation order. The step
 * then opens keys and gets Handle addresses held in handles_, and each later call looks its handle
 * up there. Each call whose handle is found, and for set_value is writable, is appended to calls
 * before it acts, which lets failing_call pick one call to fail.
 */
#include "memory_registry.h"

#include <algorithm>
#include <cwchar>

namespace {

std::vector<std::wstring> split_path(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last part find returns npos; min turns it into the string's end, and start then
        // passes size, ending the loop. An empty path still yields one empty part.
        const std::size_t end = std::min(path.find(L'\\', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Linear search in subkeys order; the first child whose name is exactly equal (case-sensitive)
// wins.
MemoryKey* find_child(const MemoryKey& key, const std::wstring& name)
{
    for (const auto& subkey : key.subkeys) {
        if (subkey->name == name)
            return subkey.get();
    }
    return nullptr;
}

} // namespace

MemoryKey& MemoryRegistry::key(const std::wstring& path)
{
    MemoryKey* key = &root_;
    for (const std::wstring& part : split_path(path)) {
        MemoryKey* child = find_child(*key, part);
        if (child == nullptr) {
            // New children go at the end, so enum_subkey indexes follow the order keys were first
            // created.
            key->subkeys.push_back(std::make_unique<MemoryKey>());
            child = key->subkeys.back().get();
            child->name = part;
        }
        key = child;
    }
    return *key;
}

void MemoryRegistry::set(const std::wstring& key_path, const std::wstring& value_name, std::uint32_t type,
                         std::vector<std::uint8_t> data)
{
    // Replaces any value of that name, type and bytes alike.
    key(key_path).values[value_name] = MemoryValue{type, std::move(data)};
}

// Unlike key, it never creates anything: null as soon as any part is missing.
const MemoryKey* MemoryRegistry::find(const std::wstring& path) const
{
    const MemoryKey* key = &root_;
    for (const std::wstring& part : split_path(path)) {
        key = find_child(*key, part);
        if (key == nullptr)
            return nullptr;
    }
    return key;
}

bool MemoryRegistry::record(std::wstring call)
{
    calls.push_back(std::move(call));
    // True when this call's 0-based position equals failing_call: with failing_call 2 the third
    // recorded call fails, and -1 never matches.
    return static_cast<int>(calls.size()) - 1 == failing_call;
}

MemoryRegistry::Handle* MemoryRegistry::handle_of(RegistryKey key)
{
    // A RegistryKey is the raw address of a Handle owned by handles_; any address not there, such
    // as a closed key, counts as a bad use.
    for (const auto& handle : handles_) {
        if (handle.get() == key)
            return handle.get();
    }
    ++bad_handle_uses;
    return nullptr;
}

long MemoryRegistry::open_key(RegistryKey parent, const std::wstring& path, RegistryAccess access, RegistryKey& key)
{
    // Cleared first so a failing open never hands back a handle.
    key = nullptr;
    std::wstring full_path = path;
    if (parent != REGISTRY_LOCAL_MACHINE) {
        Handle* parent_handle = handle_of(parent);
        if (parent_handle == nullptr)
            return 6;  // invalid handle
        full_path = parent_handle->path + L"\\" + path;
    }
    // Recorded before the lookup, so the call list is the same whether the key exists, and
    // failing_call can hit an open of a missing key.
    if (record(L"open " + full_path + (access == RegistryAccess::write ? L" write" : L" read")))
        return REGISTRY_ACCESS_DENIED;
    // const lookup: opening never creates a key
    MemoryKey* found = const_cast<MemoryKey*>(find(full_path));
    if (found == nullptr)
        return REGISTRY_FILE_NOT_FOUND;
    const bool writable = access == RegistryAccess::write;
    // deny_write refuses write opens only; reads of the same key still succeed.
    if (writable && found->deny_write)
        return REGISTRY_ACCESS_DENIED;
    // handles_ owns the Handle; the caller's key is its address until close_key erases it.
    auto handle = std::make_unique<Handle>(Handle{found, full_path, writable});
    key = handle.get();
    handles_.insert(std::move(handle));
    ++open_handles;
    if (writable)
        ++writable_opens;
    return REGISTRY_SUCCESS;
}

long MemoryRegistry::enum_subkey(RegistryKey key, std::uint32_t index, wchar_t* name, std::uint32_t& length)
{
    Handle* handle = handle_of(key);
    if (handle == nullptr)
        return 6;
    if (record(L"enum " + std::to_wstring(index)))
        return 1018;  // key deleted
    if (index >= handle->key->subkeys.size())
        return REGISTRY_NO_MORE_ITEMS;
    const std::wstring& subkey_name = handle->key->subkeys[index]->name;
    // As Windows does: the capacity counts the terminator.
    if (subkey_name.size() + 1 > length)
        return REGISTRY_MORE_DATA;
    std::wmemcpy(name, subkey_name.c_str(), subkey_name.size() + 1);
    // The returned length excludes the terminator; on REGISTRY_MORE_DATA length is left as passed.
    // A 255-character name needs a length of at least 256.
    length = static_cast<std::uint32_t>(subkey_name.size());
    return REGISTRY_SUCCESS;
}

long MemoryRegistry::query_value(RegistryKey key, const wchar_t* name, std::uint32_t& type, std::uint8_t* data,
                                 std::uint32_t& size)
{
    Handle* handle = handle_of(key);
    if (handle == nullptr)
        return 6;
    if (record(L"query " + handle->path + L"|" + name))
        return REGISTRY_ACCESS_DENIED;
    const auto found = handle->key->values.find(name);
    if (found == handle->key->values.end())
        return REGISTRY_FILE_NOT_FOUND;
    const MemoryValue& value = found->second;
    type = value.type;
    const std::uint32_t capacity = size;
    // size is set to the real size even when it does not fit, so the caller learns what is needed;
    // bytes are copied only when they fit.
    size = static_cast<std::uint32_t>(value.data.size());
    if (value.data.size() > capacity)
        return REGISTRY_MORE_DATA;
    std::copy(value.data.begin(), value.data.end(), data);
    return REGISTRY_SUCCESS;
}

long MemoryRegistry::set_value(RegistryKey key, const wchar_t* name, std::uint32_t type, const std::uint8_t* data,
                               std::uint32_t size)
{
    Handle* handle = handle_of(key);
    // A read-only handle is a bad use, refused before recording, so it appears in neither calls
    // nor writes.
    if (handle == nullptr || !handle->writable) {
        if (handle != nullptr)
            ++bad_handle_uses;
        return REGISTRY_ACCESS_DENIED;
    }
    if (record(L"set " + handle->path + L"|" + name))
        return REGISTRY_ACCESS_DENIED;
    // Kept in writes and stored in the key, so a later query sees the new bytes.
    MemoryValue value{type, std::vector<std::uint8_t>(data, data + size)};
    writes.push_back(MemoryWrite{handle->path, name, value});
    handle->key->values[name] = value;
    return REGISTRY_SUCCESS;
}

void MemoryRegistry::close_key(RegistryKey key)
{
    Handle* handle = handle_of(key);
    if (handle == nullptr)
        return;
    // The record's result is ignored since closing cannot fail; erasing destroys the Handle, so
    // later uses of this key count as bad.
    record(L"close " + handle->path);
    --open_handles;
    std::erase_if(handles_, [handle](const auto& owned) { return owned.get() == handle; });
}
