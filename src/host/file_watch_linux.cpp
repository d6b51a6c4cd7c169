// The file's folder watched with inotify: a question is one read of the
// watch's descriptor, which finds nothing while nothing happened there.
#include "host/file_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// What happens to a file in a folder that can change what reading it gives.
constexpr std::uint32_t FILE_EVENTS = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct WatchedName {
    int folder = -1;  // the watch on the folder, -1 for none
    std::string name;
};

} // namespace

struct FileWatch {
    int descriptor = -1;
    std::string path;
    WatchedName file;
    WatchedName target;  // where a symbolic link leads, when the file is one
    bool changed = true;
    bool lost = false;
};

void FileWatchFree::operator()(FileWatch* watch) const
{
    close(watch->descriptor);
    delete watch;
}

namespace {

bool split_path(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return false;
    folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

bool watch_name(int descriptor, const std::string& path, WatchedName& watched)
{
    std::string folder;
    if (!split_path(path, folder, watched.name))
        return false;
    watched.folder = inotify_add_watch(descriptor, folder.c_str(), FILE_EVENTS);
    return watched.folder >= 0;
}

// A symbolic link's target may be edited where the link does not live: its
// folder is watched too, and again whenever the link may have been changed.
// A link that leads nowhere (its target may appear in a folder not watched)
// or to another link (a change anywhere along the chain) is not followed:
// false, and the file is read each time.
bool follow_link(FileWatch& watch)
{
    struct stat link {};
    char* resolved = nullptr;
    WatchedName target;
    if (lstat(watch.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::string text(PATH_MAX, '\0');
        const ssize_t length = readlink(watch.path.c_str(), text.data(), text.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
            return false;
        text.resize(static_cast<std::size_t>(length));
        std::string folder;
        std::string name;
        if (text[0] != '/' && split_path(watch.path, folder, name))
            text = folder + "/" + text;
        struct stat next {};
        if (lstat(text.c_str(), &next) != 0 || S_ISLNK(next.st_mode))
            return false;
        resolved = realpath(watch.path.c_str(), nullptr);
        if (resolved == nullptr)
            return false;
    }
    if (resolved != nullptr) {
        const bool watched = watch_name(watch.descriptor, resolved, target);
        std::free(resolved);
        if (!watched)
            return false;
    }
    if (watch.target.folder >= 0 && watch.target.folder != watch.file.folder &&
        watch.target.folder != target.folder)
        inotify_rm_watch(watch.descriptor, watch.target.folder);
    watch.target = target;
    return true;
}

bool names_watched_file(const FileWatch& watch, const inotify_event& event)
{
    const auto matches = [&](const WatchedName& watched) {
        return event.wd == watched.folder && event.len > 0 && watched.name == event.name;
    };
    return matches(watch.file) || matches(watch.target);
}

} // namespace

namespace {

// Folders on another machine, or served by a program (FUSE): inotify sees
// only the changes made through this machine's own calls there, so such a
// file is read each time.
bool on_remote_file_system(const std::string& path)
{
    std::string folder;
    std::string name;
    struct statfs system {};
    if (!split_path(path, folder, name) || statfs(folder.c_str(), &system) != 0)
        return true;
    constexpr std::uint32_t REMOTE[] = {0x6969 /* NFS */,        0x517b /* SMB */,      0xff534d42 /* CIFS */,
                                        0xfe534d42 /* SMB2 */,   0x65735546 /* FUSE */, 0x73757245 /* Coda */,
                                        0x5346414f /* AFS */,    0x01021997 /* 9P */,   0x00c36400 /* Ceph */,
                                        0x0bd00bd0 /* Lustre */, 0x47504653 /* GPFS */};
    const auto type = static_cast<std::uint32_t>(system.f_type);
    return std::find(std::begin(REMOTE), std::end(REMOTE), type) != std::end(REMOTE);
}

} // namespace

FileWatchHolder watch_file(const NativeString& path)
{
    if (on_remote_file_system(path))
        return nullptr;
    FileWatchHolder watch(new FileWatch);
    watch->descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->descriptor < 0)
        return nullptr;
    watch->path = path;
    if (!watch_name(watch->descriptor, watch->path, watch->file) || !follow_link(*watch))
        return nullptr;
    return watch;
}

bool file_may_have_changed(FileWatch& watch)
{
    alignas(inotify_event) char events[4096];
    bool file_touched = false;
    while (!watch.lost) {
        const ssize_t length = read(watch.descriptor, events, sizeof events);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;  // nothing more (EAGAIN)
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 &&
                (event->wd == watch.file.folder || event->wd == watch.target.folder || event->wd == -1))
                watch.lost = true;
            else if (names_watched_file(watch, *event))
                file_touched = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (file_touched) {
        watch.changed = true;
        if (!follow_link(watch))
            watch.lost = true;
    }
    if (watch.lost)
        return true;
    const bool changed = watch.changed;
    watch.changed = false;
    return changed;
}
