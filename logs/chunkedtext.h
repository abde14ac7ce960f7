#pragma once

// Private to the log writers of this folder.

#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Text built up in memory and handed to a sink about chunkSize bytes at a time, so that a long
// log is neither held whole nor written in tiny pieces. Each writer puts its own number forms
// for floats; integers are plain decimal.
class ChunkedText {
public:
    using Sink = std::function<void(std::string_view)>;

    ChunkedText(const Sink& sink, std::size_t chunkSize) : m_sink(sink), m_chunkSize(chunkSize)
    {
        m_buffer.reserve(chunkSize + 4096);
    }
    ChunkedText(const ChunkedText&) = delete;
    ChunkedText& operator=(const ChunkedText&) = delete;

    void put(std::string_view s) { m_buffer.append(s); }
    template <typename T>
    void putInteger(T v)
    {
        std::array<char, 24> buf{};
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
        m_buffer.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    }
    // Call between whole items (a record, a line).
    void flushIfFull()
    {
        if (m_buffer.size() >= m_chunkSize)
            flush();
    }
    void flush()
    {
        if (!m_buffer.empty())
            m_sink(m_buffer);
        m_buffer.clear();
    }

private:
    const Sink& m_sink;
    std::size_t m_chunkSize;
    std::string m_buffer;
};
