#include "serve/panel/http_request.h"

#include <cctype>

#include "serve/text.h"

namespace {

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            result.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            result.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

bool is_token_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

std::string HttpRequest::header(const std::string& lower_case_name) const
{
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
}

bool parse_http_head(std::string_view head, HttpRequest& request, int& status)
{
    status = 400;
    std::size_t end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);

    const std::size_t first = request_line.find(' ');
    const std::size_t last = request_line.rfind(' ');
    if (first == std::string_view::npos || first == last || first == 0)
        return false;
    const std::string_view method = request_line.substr(0, first);
    const std::string_view target = request_line.substr(first + 1, last - first - 1);
    const std::string_view version = request_line.substr(last + 1);
    for (char c : method) {
        if (!is_token_character(c))
            return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        status = 505;
        return false;
    }
    if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos)
        return false;
    request.method = std::string(method);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t equals = pair.find('=');
            request.query[percent_decoded(pair.substr(0, equals))] =
                equals == std::string_view::npos ? std::string() : percent_decoded(pair.substr(equals + 1));
            query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        }
    }
    while (!head.empty()) {
        end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!is_token_character(c))
                return false;
        }
        const std::string key = lower(name);
        // Two of a field that must be one is a request that can be read two ways.
        if ((key == "host" || key == "origin" || key == "content-length" || key == "content-type") &&
            request.headers.count(key) != 0)
            return false;
        auto& value = request.headers[key];
        value = value.empty() ? std::string(trimmed(line.substr(colon + 1))) : value + ", " + std::string(trimmed(line.substr(colon + 1)));
    }
    if (request.headers.count("transfer-encoding") != 0) {
        status = 501;
        return false;
    }
    return true;
}
