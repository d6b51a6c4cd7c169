// The head of one HTTP/1.x request, as the panel reads it: the request line
// and the header fields, nothing more. The panel answers each request and
// closes the connection, so it needs no more of HTTP than this.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct HttpRequest {
    std::string method;
    std::string path;                            // the target without its query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_case_name) const;
};

// Reads the head (up to and without the blank line). False, with the
// status to answer, when it is not a request the panel takes.
bool parse_http_head(std::string_view head, HttpRequest& request, int& status);
