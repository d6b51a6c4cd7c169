// Every controller's name, given when it is first seen and kept while the
// server runs: its serial number, or its path where the controller has none
// or another controller was named by that serial number first. Requests
// with @NAME, MQTT's topics, the panel and the maps know a controller by this
// name, so that each reaches exactly the controller it names, also when a
// second unit of a batch with the same serial number is plugged in later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The longest list kept: beyond it the controllers away the longest are
// forgotten (a controller that comes back under a new path each time).
constexpr std::size_t MAX_NAMED_CONTROLLERS = 1024;

struct NamedController {
    std::string name;
    // The name as a single level of a topic or an identifier: A-Z a-z 0-9 _ -,
    // distinct among the controllers named.
    std::string token;
    std::string path;           // where it was last listed
    std::string serial_number;  // as listed; may be empty
    bool listed = false;        // in the last listing
    std::uint64_t last_listed = 0;
};

struct ListedController {
    std::string path;
    std::string serial_number;
};

// A name for a token: A-Z a-z 0-9 _ - kept, every other byte `_`; empty
// becomes `_`.
std::string token_of(std::string_view text);

class ControllerNames {
public:
    // Names the controllers of a listing, in its order: one seen before (by
    // its path and serial number, or come back under another path by its
    // serial number) keeps its name. The names of those not listed are kept.
    void take_listing(const std::vector<ListedController>& listing);

    // The controller listed at `path` in the last listing; nullptr if none.
    const NamedController* listed_at(const std::string& path) const;

    const std::vector<NamedController>& all() const { return named_; }

private:
    bool taken(const std::string& name) const;
    NamedController& add(const ListedController& listed);

    std::vector<NamedController> named_;
    std::uint64_t listings_ = 0;
};
