/*
 * Implements display.h's calls for Linux. Text is encoded as UTF-8 by hand, and files are looked
 * up with stat. The advice names hidraw and udev. Write access, the registry and the console check
 * have nothing to ask on this host, so they return fixed answers.
 */
#include "host/display.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

std::string display_text(std::wstring_view text)
{
    // wchar_t is UTF-32 here.
    std::string utf8;
    for (wchar_t wide : text) {
        auto c = static_cast<std::uint32_t>(wide);
        // Code points past 0x10FFFF and lone surrogate halves are not characters and would make
        // invalid UTF-8, so each becomes U+FFFD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        // The branch is picked by size. For example, U+00E9 takes the two-byte branch: 0xC0 |
        // (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

FileLookup look_up_file(const NativeString& path)
{
    struct stat status {};
    // stat follows symbolic links, so a link that leads to a regular file counts as regular.
    if (stat(path.c_str(), &status) == 0)
        return S_ISREG(status.st_mode) ? FileLookup::regular : FileLookup::not_regular;
    // ENOTDIR means a part of the path on the way is not a folder, so the file cannot exist there.
    if (errno == ENOENT || errno == ENOTDIR)
        return FileLookup::missing;
    return errno == ENAMETOOLONG ? FileLookup::too_long : FileLookup::unknown;
}

std::string display_path(const NativeString& path)
{
    return path;
}

std::string controller_open_advice(int error_number)
{
    if (error_number == EACCES || error_number == EPERM)
        return "This user may not open the controller's hidraw node. Install the udev rule that comes with "
               "setoutputs (README, section \"Installing\"), then unplug the controller and plug it in again; "
               "or run setoutputs as root.";
    if (error_number == EBUSY)
        return "Another program holds the controller. Close it and try again.";
    return "Unplug the controller and plug it in again. If that does not help, look at the kernel's messages "
           "(dmesg) for the controller.";
}

std::string hid_library_advice()
{
    return "setoutputs cannot reach any controller either. Check that the kernel's hidraw driver is there "
           "(ls /dev/hidraw*) and that udev runs; then try again.";
}

WriteAccess controller_write_access(const std::string&)
{
    // hidapi's hidraw backend opens the node for reading and writing, or not
    // at all.
    return WriteAccess{true, {}, 0};
}

std::string controller_write_advice(long)
{
    // The 0 matches neither EACCES, EPERM nor EBUSY, so the general advice to unplug the
    // controller is given.
    return controller_open_advice(0);
}

std::unique_ptr<Registry> system_registry()
{
    return nullptr;
}

bool console_closes_on_exit()
{
    return false;
}
