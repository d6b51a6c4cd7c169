// A stream of bytes the server's loop reads and writes without waiting: a
// client's socket or pipe, or standard input and output. Each platform's
// endpoint makes them (local_listener_*.cpp, standard_streams_*.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/write.hpp>

class ByteStream {
public:
    using ReadDone = std::function<void(const asio::error_code& error, std::size_t length)>;
    using WriteDone = std::function<void(const asio::error_code& error)>;

    virtual ~ByteStream() = default;
    // One read at a time, one write at a time; the handlers run on the loop.
    virtual void read_some(asio::mutable_buffer buffer, ReadDone done) = 0;
    virtual void write_all(asio::const_buffer bytes, WriteDone done) = 0;
    // Ends both directions; handlers under way are called with an error.
    virtual void close() = 0;
};

// Any Asio stream (a socket, a descriptor, a Windows handle) as a ByteStream.
template <typename Stream>
class AsioByteStream : public ByteStream {
public:
    explicit AsioByteStream(Stream stream) : stream_(std::move(stream)) {}
    void read_some(asio::mutable_buffer buffer, ReadDone done) override
    {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_all(asio::const_buffer bytes, WriteDone done) override
    {
        asio::async_write(stream_, bytes,
                          [done = std::move(done)](const asio::error_code& error, std::size_t) { done(error); });
    }
    void close() override
    {
        asio::error_code ignored;
        stream_.close(ignored);
    }
    Stream& stream() { return stream_; }

private:
    Stream stream_;
};
