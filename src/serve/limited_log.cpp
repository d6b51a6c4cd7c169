#include "serve/limited_log.h"

#include <utility>

LimitedLog::LimitedLog(asio::io_context& loop, HubLog log, std::string prefix, std::string counted, int per_while,
                       std::chrono::seconds a_while)
    : log_(std::move(log)), prefix_(std::move(prefix)), counted_(std::move(counted)), per_while_(per_while),
      a_while_(a_while), timer_(loop)
{
}

void LimitedLog::line(const std::string& text)
{
    const auto now = std::chrono::steady_clock::now();
    if (logged_ == 0 || now - began_ > a_while_) {
        finish();
        began_ = now;
        logged_ = 0;
    }
    if (logged_ < per_while_) {
        ++logged_;
        log_(prefix_ + text);
        return;
    }
    if (unlogged_++ > 0)
        return;
    timer_.expires_at(began_ + a_while_);
    timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!error && alive.lock())
            finish();
    });
}

void LimitedLog::finish()
{
    if (unlogged_ > 0)
        log_(prefix_ + std::to_string(unlogged_) + " " + counted_);
    unlogged_ = 0;
}
