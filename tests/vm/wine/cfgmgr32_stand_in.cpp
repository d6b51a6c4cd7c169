// Test harness only, never shipped: a cfgmgr32.dll for the Windows end-to-end
// test under Wine 8.0. hidapi's hid_init needs three functions that Wine's
// cfgmgr32 lacks or only stubs; they are made here on top of SetupAPI, which
// Wine implements. The other functions hidapi looks up are forwarded to
// setupapi.dll, where Wine's own cfgmgr32 forwards them too (see
// cfgmgr32_stand_in.def). The harness puts this DLL into the system folder of
// the test VM's Wine prefix, since the tools load DLLs from there only.
#include <windows.h>

#include <devpropdef.h>
#include <setupapi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using CONFIGRET = DWORD;
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;

// DEVPKEY_Device_InstanceId
constexpr DEVPROPKEY INSTANCE_ID_KEY = {{0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}},
                                        256};

// The paths of the present interfaces of a class, each with its terminator,
// and the list's own terminator.
bool interface_list(const GUID* interface_class, std::vector<wchar_t>& list)
{
    list.clear();
    HDEVINFO set = SetupDiGetClassDevsW(interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, interface_class, index, &interface_data); ++index) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, size, nullptr, nullptr))
            continue;
        list.insert(list.end(), detail->DevicePath, detail->DevicePath + wcslen(detail->DevicePath) + 1);
    }
    list.push_back(L'\0');
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

} // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, WCHAR*, ULONG)
{
    if (length == nullptr)
        return CR_INVALID_POINTER;
    std::vector<wchar_t> list;
    if (!interface_list(interface_class, list))
        return CR_FAILURE;
    *length = static_cast<ULONG>(list.size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interface_class, WCHAR*, WCHAR* buffer, ULONG buffer_length,
                                               ULONG)
{
    if (buffer == nullptr)
        return CR_INVALID_POINTER;
    std::vector<wchar_t> list;
    if (!interface_list(interface_class, list))
        return CR_FAILURE;
    if (list.size() > buffer_length)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, list.data(), list.size() * sizeof(wchar_t));
    return CR_SUCCESS;
}

// Only the instance ID, which is all hidapi needs to go on from an interface
// to its device node.
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR interface_path, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                                   PBYTE buffer, PULONG buffer_size, ULONG)
{
    if (interface_path == nullptr || key == nullptr || type == nullptr || buffer_size == nullptr)
        return CR_INVALID_POINTER;
    if (std::memcmp(key, &INSTANCE_ID_KEY, sizeof INSTANCE_ID_KEY) != 0)
        return CR_NO_SUCH_VALUE;
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return CR_FAILURE;
    CONFIGRET result = CR_NO_SUCH_VALUE;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    wchar_t instance_id[1024];
    if (SetupDiOpenDeviceInterfaceW(set, interface_path, 0, &interface_data)
        && (SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, nullptr, &device)
            || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        && SetupDiGetDeviceInstanceIdW(set, &device, instance_id, 1024, nullptr)) {
        const ULONG needed = static_cast<ULONG>((wcslen(instance_id) + 1) * sizeof(wchar_t));
        *type = DEVPROP_TYPE_STRING;
        if (buffer == nullptr || *buffer_size < needed) {
            result = CR_BUFFER_SMALL;
        } else {
            std::memcpy(buffer, instance_id, needed);
            result = CR_SUCCESS;
        }
        *buffer_size = needed;
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

} // extern "C"
