#include "host/process_events.h"

#include <thread>

#include <windows.h>
#include <dbt.h>

namespace {

std::function<void()> stop_handler;
HANDLE stop_finished = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    if (stop_handler)
        stop_handler();
    // Windows ends the process when this returns for these: wait (within
    // the few seconds it allows) until the server has closed everything.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(stop_finished, 4000);
    return TRUE;
}

// The device interface class of HID devices.
constexpr GUID HID_INTERFACE_CLASS = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
        auto* changed = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (changed != nullptr)
            (*changed)();
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

void watch_stop_requests(std::function<void()> on_stop)
{
    stop_handler = std::move(on_stop);
    stop_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stop_request_done()
{
    if (stop_finished != nullptr)
        SetEvent(stop_finished);
}

int away_rescan_milliseconds()
{
    // Measured under Wine: a controller unplugged while a write to it was
    // under way came back without an arrival notice.
    return 2000;
}

// A message-only window that hears of HID devices arriving and leaving.
struct DeviceWatch {
    std::function<void()> changed;
    std::thread thread;
    DWORD thread_id = 0;
};

void DeviceWatchFree::operator()(DeviceWatch* watch) const
{
    delete watch;
}

bool start_device_watch(std::function<void()> changed, DeviceWatchHolder& watch)
{
    DeviceWatchHolder opened(new DeviceWatch);
    opened->changed = std::move(changed);
    DeviceWatch* state = opened.get();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool registered = false;
    opened->thread = std::thread([state, ready, &registered] {
        state->thread_id = GetCurrentThreadId();
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = on_window_message;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"setoutputs-serve device watch";
        RegisterClassW(&window_class);
        HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      window_class.hInstance, nullptr);
        HDEVNOTIFY notification = nullptr;
        if (window != nullptr) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state->changed));
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = HID_INTERFACE_CLASS;
            notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        registered = notification != nullptr;
        SetEvent(ready);
        if (registered) {
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0)
                DispatchMessageW(&message);
            UnregisterDeviceNotification(notification);
        }
        if (window != nullptr)
            DestroyWindow(window);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    if (!registered) {
        opened->thread.join();
        return false;
    }
    watch = std::move(opened);
    return true;
}

void stop_device_watch(DeviceWatchHolder& watch)
{
    if (!watch)
        return;
    PostThreadMessageW(watch->thread_id, WM_QUIT, 0, 0);
    if (watch->thread.joinable())
        watch->thread.join();
    watch.reset();
}
