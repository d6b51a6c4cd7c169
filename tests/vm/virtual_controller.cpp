// The controller side of the end-to-end tests, run inside the test VM: reads
// the output reports that arrive at the HID gadget nodes given on the
// command line and appends one line per report to standard output:
//   hidg<N>: <byte> <byte> ...   (lower-case hexadecimal)
// in the order the reports arrive; with --times first, each line ends in
// " @<milliseconds>", the arrival on the monotonic clock (to the
// microsecond). Runs until killed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::vector<pollfd> nodes;
    std::vector<std::string> names;
    const bool times = argc > 1 && std::strcmp(argv[1], "--times") == 0;
    for (int i = times ? 2 : 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "virtual_controller: %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        nodes.push_back(pollfd{fd, POLLIN, 0});
        const char* slash = std::strrchr(argv[i], '/');
        names.push_back(slash != nullptr ? slash + 1 : argv[i]);
    }
    for (;;) {
        if (poll(nodes.data(), nodes.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if ((nodes[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (nodes[i].revents & POLLIN) == 0) {
                nodes[i].fd = -1;  // poll passes over it from now on
                continue;
            }
            if ((nodes[i].revents & POLLIN) == 0)
                continue;
            unsigned char report[64];
            const ssize_t length = read(nodes[i].fd, report, sizeof report);
            if (length <= 0)
                continue;
            std::string line = names[i] + ":";
            for (ssize_t b = 0; b < length; ++b) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", report[b]);
                line += hex;
            }
            if (times) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                char stamp[40];
                std::snprintf(stamp, sizeof stamp, " @%lld.%03ld", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000,
                              (now.tv_nsec / 1000) % 1000);
                line += stamp;
            }
            line += '\n';
            // One write per line, so that lines never interleave.
            if (write(STDOUT_FILENO, line.data(), line.size()) < 0)
                return 1;
        }
    }
}
