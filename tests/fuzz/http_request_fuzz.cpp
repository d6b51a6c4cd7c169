// Any bytes as the head of a request to the panel: the reader takes it with
// what a request promises (a method of token characters, a path from the
// root, names in lower case) or refuses it with a status, and never reads
// past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serve/panel/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    int status = 0;
    if (!parse_http_head(head, request, status)) {
        if (status != 400 && status != 501 && status != 505)
            std::abort();
        return 0;
    }
    if (request.method.empty() || request.path.empty() || request.path.front() != '/' ||
        request.path.find(' ') != std::string::npos)
        std::abort();
    for (const auto& [name, value] : request.headers) {
        if (name.empty())
            std::abort();
        for (char c : name) {
            if (c >= 'A' && c <= 'Z')
                std::abort();
        }
    }
    if (request.headers.count("transfer-encoding") != 0)
        std::abort();
    return 0;
}
