// What the server tells a person: one line at a time, through the server's
// log (or whatever a test collects them in).
#pragma once

#include <functional>
#include <string>

using HubLog = std::function<void(const std::string& line)>;
