// Whether a file may differ from when it was last read, from the system's
// notices about the folder that holds it: a program that reads the same
// small file for every request reads it again only after a change. One
// implementation file per platform.
#pragma once

#include <memory>

#include "host/platform.h"

struct FileWatch;  // per platform
struct FileWatchFree {
    void operator()(FileWatch* watch) const;
};
using FileWatchHolder = std::unique_ptr<FileWatch, FileWatchFree>;

// Starts watching the file at `path`, which need not exist: its folder is
// watched for the file being written, replaced, renamed, created or removed
// (and, for a symbolic link, the folder of the file it leads to). Empty when
// the system gives no such notices here, or none that can be trusted (a
// folder on another machine; on Linux a link that leads nowhere or to another
// link); the caller then reads the file each time.
FileWatchHolder watch_file(const NativeString& path);

// True when the file may have changed since this last returned true, and on
// the first call; the caller then reads it. A change that is complete when
// this is called is always seen: the system holds the notice from the moment
// of the change. Once the watch is lost (its folder removed or renamed, too
// many notices at once), always true.
bool file_may_have_changed(FileWatch& watch);
