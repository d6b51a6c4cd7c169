// Any bytes as the lines a client sends: each request parses to one of its
// forms with what that form promises, or to a one-line refusal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/output_mask.h"
#include "serve/request.h"

namespace {

bool digits_only(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

void check(std::string_view line)
{
    const Request request = parse_request(line);
    switch (request.kind) {
    case RequestKind::empty:
        if (!line.empty() && line != "\r")
            std::abort();
        break;
    case RequestKind::state:
    case RequestKind::named_state:
        if (request.digits.empty() || request.digits.size() > MAX_CHANNELS || !digits_only(request.digits))
            std::abort();
        if (request.kind == RequestKind::named_state &&
            (request.name.empty() || request.name.find(' ') != std::string::npos || line.front() != '@'))
            std::abort();
        break;
    case RequestKind::query:
        if (line != "?" && line != "?\r")
            std::abort();
        break;
    case RequestKind::refused:
        if (request.error.rfind("error: ", 0) != 0 || request.error.find('\n') != std::string::npos ||
            !request.digits.empty() || !request.name.empty())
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
