// Any bytes as the lines a client sends: each request parses to one of its
// forms with what that form promises, or to a one-line refusal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/output_mask.h"
#include "serve/core/request.h"

namespace {

bool digits_only(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Each signal the request sets, written out again as OUTPUT.SIGNAL=V terms.
std::string signals_line(const Request& request)
{
    std::string line;
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        for (int signal = 1; signal <= 2; ++signal) {
            const OutputMask bit = signal == 1 ? signal1_bit(k) : signal2_bit(k);
            if ((request.chosen & bit) == 0)
                continue;
            line += (line.empty() ? "" : " ") + std::to_string(k + 1) + "." + std::to_string(signal) + "=" +
                    ((request.values & bit) != 0 ? "1" : "0");
        }
    }
    return line;
}

void check(std::string_view line)
{
    const Request request = parse_request(line);
    const bool named = request.kind == RequestKind::state || request.kind == RequestKind::signals
                           ? !request.name.empty()
                           : false;
    if (named && (request.name.find(' ') != std::string::npos || line.front() != '@'))
        std::abort();
    switch (request.kind) {
    case RequestKind::empty:
        if (!line.empty())
            std::abort();
        break;
    case RequestKind::state:
        if (request.digits.empty() || request.digits.size() > MAX_CHANNELS || !digits_only(request.digits) ||
            request.chosen != 0)
            std::abort();
        break;
    case RequestKind::signals: {
        // Something set, values only where set, and the same signals when
        // written out again.
        if (request.chosen == 0 || (request.values & ~request.chosen) != 0 || !request.digits.empty())
            std::abort();
        const Request again = parse_request(signals_line(request));
        if (again.kind != RequestKind::signals || again.chosen != request.chosen || again.values != request.values)
            std::abort();
        break;
    }
    case RequestKind::query:
        if (line != "?")
            std::abort();
        break;
    case RequestKind::stop:
        if (line != "stop")
            std::abort();
        break;
    case RequestKind::refused:
        if (request.error.rfind("error: ", 0) != 0 || request.error.find('\n') != std::string::npos ||
            !request.digits.empty() || !request.name.empty() || request.chosen != 0 || request.values != 0)
            std::abort();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const std::size_t end = rest.find('\n');
        check(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
