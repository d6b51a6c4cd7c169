#include "host/browser.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

#include "host/private_files.h"

extern char** environ;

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
    std::string target = "file://" + page;
    char* arguments[] = {program, target.data(), nullptr};
    pid_t child = 0;
    const int failure = posix_spawnp(&child, program, nullptr, nullptr, arguments, environ);
    if (failure != 0) {
        error = std::string("xdg-open: ") + std::strerror(failure) + " (open the address above yourself)";
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open could not open " + target + " (open the address above yourself)";
        return false;
    }
    return true;
}
