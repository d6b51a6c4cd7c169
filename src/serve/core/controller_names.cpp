#include "serve/core/controller_names.h"

#include <algorithm>

std::string token_of(std::string_view text)
{
    std::string token;
    for (const char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        token.push_back(kept ? c : '_');
    }
    return token.empty() ? "_" : token;
}

void ControllerNames::take_listing(const std::vector<ListedController>& listing)
{
    ++listings_;
    for (NamedController& named : named_)
        named.listed = false;
    std::vector<bool> placed(listing.size(), false);
    // The same controller where it was.
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const auto found = std::find_if(named_.begin(), named_.end(), [&](const NamedController& named) {
            return !named.listed && named.path == listing[i].path && named.serial_number == listing[i].serial_number;
        });
        if (found != named_.end()) {
            found->listed = true;
            found->last_listed = listings_;
            placed[i] = true;
        }
    }
    // Back under another path (another USB port, the system's numbering):
    // the one of its serial number that is away.
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (placed[i] || listing[i].serial_number.empty())
            continue;
        const auto found = std::find_if(named_.begin(), named_.end(), [&](const NamedController& named) {
            return !named.listed && named.serial_number == listing[i].serial_number;
        });
        if (found != named_.end()) {
            found->path = listing[i].path;
            found->listed = true;
            found->last_listed = listings_;
            placed[i] = true;
        }
    }
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (!placed[i])
            add(listing[i]);
    }
    // Forget those away the longest, beyond the limit.
    while (named_.size() > MAX_NAMED_CONTROLLERS) {
        const auto oldest = std::min_element(named_.begin(), named_.end(), [](const auto& a, const auto& b) {
            return a.last_listed < b.last_listed;
        });
        if (oldest->listed)
            break;
        named_.erase(oldest);
    }
}

bool ControllerNames::taken(const std::string& name) const
{
    return std::any_of(named_.begin(), named_.end(), [&](const NamedController& named) {
        return named.name == name || (named.listed && named.path == name);
    });
}

NamedController& ControllerNames::add(const ListedController& listed)
{
    NamedController named;
    named.path = listed.path;
    named.serial_number = listed.serial_number;
    named.listed = true;
    named.last_listed = listings_;
    if (!listed.serial_number.empty() && !taken(listed.serial_number)) {
        named.name = listed.serial_number;
    } else {
        // A path is the controller's alone while it is listed; one named by
        // it before, now away, keeps that name.
        named.name = listed.path;
        for (int n = 2; std::any_of(named_.begin(), named_.end(), [&](const auto& other) { return other.name == named.name; });
             ++n)
            named.name = listed.path + "#" + std::to_string(n);
    }
    const std::string token = token_of(named.name);
    named.token = token;
    for (int n = 2; std::any_of(named_.begin(), named_.end(), [&](const auto& other) { return other.token == named.token; });
         ++n)
        named.token = token + "_" + std::to_string(n);
    named_.push_back(named);
    return named_.back();
}

const NamedController* ControllerNames::listed_at(const std::string& path) const
{
    const auto found = std::find_if(named_.begin(), named_.end(),
                                    [&](const NamedController& named) { return named.listed && named.path == path; });
    return found != named_.end() ? &*found : nullptr;
}
