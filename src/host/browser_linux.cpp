#include "host/browser.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "host/private_files.h"

extern char** environ;

namespace {

// The path as a file: address: every byte but a few plain ones escaped.
std::string file_address(const std::string& path)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string address = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            address.push_back(c);
        } else {
            address.push_back('%');
            address.push_back(DIGITS[byte >> 4]);
            address.push_back(DIGITS[byte & 15]);
        }
    }
    return address;
}

} // namespace

bool open_in_browser(const std::string& address, const std::string& endpoint, std::string& error)
{
    // A browser keeps the address it was started with in its command line,
    // which every user may read: it is given a file of this user's alone
    // that leads to the address instead.
    const std::string page = panel_file_path(endpoint) + ".html";
    std::string quoted;
    for (const char c : address) {
        if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'')
            quoted += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else
            quoted.push_back(c);
    }
    const std::string text = "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                             "<meta http-equiv=\"refresh\" content=\"0; url=" + quoted + "\">"
                             "<title>setoutputs panel</title><a href=\"" + quoted + "\">setoutputs panel</a>\n";
    if (!write_private_file(page, text, error))
        return false;
    char program[] = "xdg-open";
    std::string target = file_address(page);
    char* arguments[] = {program, target.data(), nullptr};
    // Its output is not ours (standard output holds the address alone), and
    // a browser it runs must not keep a caller that reads ours waiting.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failure = posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        error = std::string("xdg-open: ") + std::strerror(failure) + " (open the address above yourself)";
        return false;
    }
    // xdg-open may run the browser itself and wait for it: after a moment,
    // the browser is taken to be on its way.
    int status = 0;
    for (int waited = 0; waited < 40; ++waited) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return true;
            error = "xdg-open could not open " + target + " (open the address above yourself)";
            return false;
        }
        if (ended < 0 && errno != EINTR)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
