// The file's folder watched with a change notification: a question is one
// look at its handle, which is signalled once anything changed in the folder.
#include "host/file_watch.h"

#include <windows.h>

struct FileWatch {
    HANDLE notification = INVALID_HANDLE_VALUE;
    bool changed = true;
    bool lost = false;
};

void FileWatchFree::operator()(FileWatch* watch) const
{
    if (watch->notification != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(watch->notification);
    delete watch;
}

FileWatchHolder watch_file(const NativeString& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == NativeString::npos || separator + 1 == path.size())
        return nullptr;
    // "C:\" keeps its separator: "C:" would be the drive's current folder.
    const NativeString folder = path.substr(0, separator == 2 && path[1] == L':' ? separator + 1 : separator);
    FileWatchHolder watch(new FileWatch);
    // Names (created, removed, renamed, replaced), sizes, times of the last
    // write, attributes and security: anything that can change what a read
    // of the file gives, or whether it can be read.
    watch->notification = FindFirstChangeNotificationW(
        folder.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY);
    if (watch->notification == INVALID_HANDLE_VALUE)
        return nullptr;
    return watch;
}

bool file_may_have_changed(FileWatch& watch)
{
    if (watch.lost)
        return true;
    if (WaitForSingleObject(watch.notification, 0) == WAIT_OBJECT_0) {
        // Asked again before the caller reads: a change during its read
        // signals the handle once more.
        watch.changed = true;
        if (!FindNextChangeNotification(watch.notification))
            watch.lost = true;
    }
    const bool changed = watch.changed || watch.lost;
    watch.changed = false;
    return changed;
}
