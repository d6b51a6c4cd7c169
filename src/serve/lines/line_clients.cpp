#include "serve/lines/line_clients.h"

#include <algorithm>
#include <chrono>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace {

constexpr std::size_t READ_CHUNK = 4096;
// Replies held for one client at most (about this much, past one reply):
// the rest of what it sent waits until they are written.
constexpr std::size_t MAX_PENDING_REPLIES = 64 * 1024;
// Requests taken from one client in one turn of the loop: a client that
// sends thousands at once holds up no timer (a pulse's end) and no other
// client for longer than these take.
constexpr int REQUESTS_PER_TURN = 32;

} // namespace

class LineSession : public std::enable_shared_from_this<LineSession> {
public:
    LineSession(LineClients& owner, std::unique_ptr<ByteStream> stream, bool serving, std::function<void()> ended)
        : owner_(&owner), stream_(std::move(stream)), ended_(std::move(ended)), serving_(serving)
    {
    }

    void read_next()
    {
        stream_->read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& error,
                                                                              std::size_t length) {
            if (error || length == 0) {
                self->end();  // a line cut off by the end is never acted on
                return;
            }
            self->taken_ = 0;
            self->received_ = length;
            self->take();
        });
    }

    // The line, then one read of what the client sent (closed with it
    // unread, the connection would be reset and the line lost), within a
    // second.
    void say_and_close(asio::io_context& loop, const std::string& line)
    {
        replies_ = line + "\n";
        auto timer = std::make_shared<asio::steady_timer>(loop, std::chrono::seconds(1));
        timer->async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error)
                self->end();
        });
        stream_->write_all(asio::buffer(replies_), [self = shared_from_this(), timer](const asio::error_code& error) {
            if (error) {
                self->end();
                return;
            }
            self->stream_->read_some(asio::buffer(self->buffer_), [self, timer](const asio::error_code&, std::size_t) {
                timer->cancel();
                self->end();
            });
        });
    }

    // From the owner: no more reads, no more calls back.
    void close()
    {
        owner_ = nullptr;
        ended_ = nullptr;
        stream_->close();
    }

private:
    // Splits what came into lines: a CR right before the LF is dropped, once.
    // Stops when the replies grow past their limit, or after a turn's
    // requests, and goes on once they are written; and before a line that
    // follows a state while a controller it reached has not taken that yet
    // (see Hub::hold), going on once it has.
    void take()
    {
        int requests = 0;
        while (taken_ < received_ && owner_ != nullptr && replies_.size() < MAX_PENDING_REPLIES &&
               requests < REQUESTS_PER_TURN) {
            if (hold_after_ && line_.empty() && !overlong_) {
                hold_after_ = false;
                if (owner_->hub_.hold(held_name_, [self = shared_from_this()] { self->resume(); })) {
                    held_ = true;
                    break;
                }
            }
            const char c = buffer_[taken_++];
            if (c != '\n') {
                if (line_.size() <= MAX_REQUEST_LENGTH)
                    line_.push_back(c);
                else
                    overlong_ = true;
                continue;
            }
            // A CR before the LF does not count against the limit.
            if (!overlong_ && !line_.empty() && line_.back() == '\r')
                line_.pop_back();
            std::string reply;
            if (overlong_ || line_.size() > MAX_REQUEST_LENGTH) {
                reply = "error: line longer than " + std::to_string(MAX_REQUEST_LENGTH) + " bytes";
            } else {
                Request request = parse_request(line_);
                // Nothing after a stop is read: the server is ending.
                stopping_ = request.kind == RequestKind::stop;
                reply = stopping_ ? std::string("ok stopping") : owner_->hub_.answer(request);
                if ((request.kind == RequestKind::state || request.kind == RequestKind::signals) &&
                    reply.compare(0, 3, "ok ") == 0) {
                    hold_after_ = true;
                    held_name_ = std::move(request.name);
                }
            }
            line_.clear();
            overlong_ = false;
            ++requests;
            if (!reply.empty()) {
                replies_ += reply + "\n";
                ++unsent_;
            }
            if (stopping_)
                break;
        }
        if (owner_ == nullptr)
            return;
        if (held_) {
            // Meanwhile the replies go out a turn's worth at a time.
            if (unsent_ >= REQUESTS_PER_TURN)
                write_replies();
            return;
        }
        if (replies_.empty() && taken_ < received_) {
            asio::post(owner_->loop_, [self = shared_from_this()] {
                if (self->owner_ != nullptr)
                    self->take();
            });
            return;
        }
        if (replies_.empty()) {
            read_next();
            return;
        }
        write_replies();
    }

    void write_replies()
    {
        writing_ = true;
        unsent_ = 0;
        stream_->write_all(asio::buffer(replies_), [self = shared_from_this()](const asio::error_code& error) {
            self->writing_ = false;
            self->replies_.clear();
            if (self->stopping_ && self->owner_ != nullptr) {
                // The reply first, so that the client knows it was heard;
                // the end, which closes every client, from the loop.
                asio::post(self->owner_->loop_, self->owner_->stop_asked_);
                return;
            }
            if (error)
                self->end();
            else if (self->owner_ == nullptr || self->held_)
                return;
            else if (self->taken_ < self->received_)
                self->take();
            else
                self->read_next();
        });
    }

    // The controllers took what the client waited for (or it waited long
    // enough).
    void resume()
    {
        if (!held_)
            return;
        held_ = false;
        if (owner_ != nullptr && !writing_)
            take();
    }

    void end()
    {
        if (owner_ == nullptr)
            return;
        LineClients* owner = owner_;
        auto ended = std::move(ended_);
        close();
        owner->finished(this, serving_);
        if (ended)
            ended();
    }

    LineClients* owner_;
    std::unique_ptr<ByteStream> stream_;
    std::function<void()> ended_;
    char buffer_[READ_CHUNK];
    std::size_t received_ = 0;  // in the buffer
    std::size_t taken_ = 0;     // of those, split into lines so far
    std::string line_;
    bool overlong_ = false;
    bool stopping_ = false;  // this client asked the server to stop
    std::string replies_;
    int unsent_ = 0;          // replies in replies_
    bool writing_ = false;    // replies_ on their way
    bool hold_after_ = false; // a state was handed on: look before the next line
    std::string held_name_;   // whom it addressed
    bool held_ = false;       // waiting for Hub::hold's call
    bool serving_;
};

void LineClients::serve(std::unique_ptr<ByteStream> stream, std::function<void()> ended)
{
    sessions_.push_back(std::make_shared<LineSession>(*this, std::move(stream), true, std::move(ended)));
    ++serving_;
    sessions_.back()->read_next();
}

void LineClients::turn_away(std::unique_ptr<ByteStream> stream, const std::string& line)
{
    sessions_.push_back(std::make_shared<LineSession>(*this, std::move(stream), false, nullptr));
    sessions_.back()->say_and_close(loop_, line);
}

void LineClients::finished(LineSession* session, bool serving)
{
    serving_ -= serving ? 1 : 0;
    sessions_.remove_if([session](const auto& held) { return held.get() == session; });
}

void LineClients::close_all()
{
    auto sessions = std::move(sessions_);
    sessions_.clear();
    serving_ = 0;
    for (auto& session : sessions)
        session->close();
}
