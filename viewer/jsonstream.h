#pragma once

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// A strict JSON reader for text that arrives in pieces, handing what it reads to a handler as it
// goes, without a document tree. It takes exactly the texts that nlohmann::json::parse takes (an
// optional UTF-8 byte order mark, one value, whitespace around it; strings of well-formed UTF-8
// with valid escapes; numbers as JSON writes them and within a double's range) and gives the
// same numbers, so that a reading through it equals a reading of the library's tree. It is the
// library's SAX parse made fast for the long number lists of a log: numbers are converted where
// they lie in the piece, and whitespace is passed over in tight loops.
//
// The handler has the library's SAX members, each returning false to stop the reading:
// null(), boolean(bool), number_integer(std::int64_t), number_unsigned(std::uint64_t),
// number_float(double), string(std::string&), start_object(), key(std::string&), end_object(),
// start_array(), end_array(), and parse_error(std::size_t position) for a text that is no JSON.
// Source has next(), giving the following piece of the text as a std::string_view, empty at the
// end.
template <typename Source, typename Handler>
class JsonStream
{
public:
    JsonStream(Source& source, Handler& handler)
        : m_source(source)
        , m_handler(handler)
    {
    }

    // True when the whole text is one JSON value and the handler took all of it.
    bool parse()
    {
        const Step step = parseValues();
        if (step == Step::Invalid)
            m_handler.parse_error(m_consumed + static_cast<std::size_t>(m_at - m_begin));
        return step == Step::Ok;
    }

private:
    static constexpr int kEnd = -1;

    // Invalid: the text is no JSON. Stopped: the handler ended the reading.
    enum class Step { Ok, Invalid, Stopped };

    static Step handled(bool goOn) { return goOn ? Step::Ok : Step::Stopped; }

    static int closer(bool object) { return object ? '}' : ']'; }

    bool endContainer(bool object) { return object ? m_handler.end_object() : m_handler.end_array(); }

    Step parseValues()
    {
        if (!skipByteOrderMark())
            return Step::Invalid;
        // Per open container: true for an object.
        std::vector<bool> open;
        for (;;) {
            // A value; an opened container has its first value next.
            bool opened = false;
            Step step = parseValue(open, opened);
            if (step != Step::Ok)
                return step;
            if (opened)
                continue;
            // What follows a value: the next member or element, or the end of containers.
            for (bool next = false; !next;) {
                if (open.empty()) {
                    // The library ends the text at a zero byte where a token may begin.
                    const int c = nextToken();
                    return c == kEnd || c == 0 ? Step::Ok : Step::Invalid;
                }
                const int c = nextToken();
                if (c == ',') {
                    if (open.back() && (step = readKey()) != Step::Ok)
                        return step;
                    next = true;
                } else if (c == closer(open.back())) {
                    const bool object = open.back();
                    open.pop_back();
                    if (!endContainer(object))
                        return Step::Stopped;
                } else {
                    return Step::Invalid;
                }
            }
        }
    }

    Step parseValue(std::vector<bool>& open, bool& opened)
    {
        const int c = nextToken();
        switch (c) {
        case '{':
        case '[': {
            const bool object = c == '{';
            if (!(object ? m_handler.start_object() : m_handler.start_array()))
                return Step::Stopped;
            if (peekToken() == closer(object)) {
                ++m_at;
                return handled(endContainer(object));
            }
            open.push_back(object);
            opened = true;
            return object ? readKey() : Step::Ok;
        }
        case '"':
            if (!readString())
                return Step::Invalid;
            return handled(m_handler.string(m_text));
        case 't':
            return readLiteral("rue") ? handled(m_handler.boolean(true)) : Step::Invalid;
        case 'f':
            return readLiteral("alse") ? handled(m_handler.boolean(false)) : Step::Invalid;
        case 'n':
            return readLiteral("ull") ? handled(m_handler.null()) : Step::Invalid;
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                return readNumber();
            return Step::Invalid;
        }
    }

    // The next piece, when the current one is used up; false at the end of the text.
    bool more()
    {
        if (m_at != m_end)
            return true;
        m_consumed += static_cast<std::size_t>(m_end - m_begin);
        const std::string_view piece = m_source.next();
        m_begin = m_at = piece.data();
        m_end = piece.data() + piece.size();
        return !piece.empty();
    }

    int get()
    {
        if (!more())
            return kEnd;
        return static_cast<unsigned char>(*m_at++);
    }

    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // The first character after whitespace, left in place.
    int peekToken()
    {
        for (;;) {
            const char* at = m_at;
            const char* const end = m_end;
            while (at != end && isSpace(*at))
                ++at;
            m_at = at;
            if (at != end)
                return static_cast<unsigned char>(*at);
            if (!more())
                return kEnd;
        }
    }

    int nextToken()
    {
        const int c = peekToken();
        if (c != kEnd)
            ++m_at;
        return c;
    }

    bool skipByteOrderMark()
    {
        if (!more() || static_cast<unsigned char>(*m_at) != 0xEF)
            return true;
        ++m_at;
        return get() == 0xBB && get() == 0xBF;
    }

    bool readLiteral(const char* rest)
    {
        for (; *rest; ++rest) {
            if (get() != static_cast<unsigned char>(*rest))
                return false;
        }
        return true;
    }

    // A member's key, its opening quote next, then the colon.
    Step readKey()
    {
        if (nextToken() != '"' || !readString() || nextToken() != ':')
            return Step::Invalid;
        return handled(m_handler.key(m_text));
    }

    int hexDigit()
    {
        const int c = get();
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    int codeUnit()
    {
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit();
            if (digit < 0)
                return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    void appendUtf8(std::uint32_t point)
    {
        if (point < 0x80) {
            m_text += static_cast<char>(point);
        } else if (point < 0x800) {
            m_text += static_cast<char>(0xC0 | (point >> 6));
            m_text += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            m_text += static_cast<char>(0xE0 | (point >> 12));
            m_text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            m_text += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            m_text += static_cast<char>(0xF0 | (point >> 18));
            m_text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            m_text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            m_text += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    // Continuation bytes of a UTF-8 sequence, the first within [low, high].
    bool continuation(int count, int low, int high)
    {
        for (int i = 0; i < count; ++i) {
            const int c = get();
            if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF))
                return false;
            m_text += static_cast<char>(c);
        }
        return true;
    }

    // A string after its opening quote, decoded into m_text.
    bool readString()
    {
        m_text.clear();
        for (;;) {
            // Plain characters in bulk.
            const char* at = m_at;
            const char* const end = m_end;
            while (at != end) {
                const auto b = static_cast<unsigned char>(*at);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80)
                    break;
                ++at;
            }
            m_text.append(m_at, at);
            m_at = at;
            const int c = get();
            if (c == '"')
                return true;
            if (c == kEnd || c < 0x20)
                return false;
            if (c == '\\') {
                if (!readEscape())
                    return false;
            } else if (c >= 0xC2 && c <= 0xDF) {
                m_text += static_cast<char>(c);
                if (!continuation(1, 0x80, 0xBF))
                    return false;
            } else if (c >= 0xE0 && c <= 0xEF) {
                m_text += static_cast<char>(c);
                if (!continuation(2, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF))
                    return false;
            } else if (c >= 0xF0 && c <= 0xF4) {
                m_text += static_cast<char>(c);
                if (!continuation(3, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF))
                    return false;
            } else if (c >= 0x80) {
                return false;
            } else {
                m_text += static_cast<char>(c);
            }
        }
    }

    bool readEscape()
    {
        const int c = get();
        switch (c) {
        case '"':
        case '\\':
        case '/':
            m_text += static_cast<char>(c);
            return true;
        case 'b':
            m_text += '\b';
            return true;
        case 'f':
            m_text += '\f';
            return true;
        case 'n':
            m_text += '\n';
            return true;
        case 'r':
            m_text += '\r';
            return true;
        case 't':
            m_text += '\t';
            return true;
        case 'u': {
            const int unit = codeUnit();
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate needs its low one at once.
                if (get() != '\\' || get() != 'u')
                    return false;
                const int low = codeUnit();
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                appendUtf8(0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(low) - 0xDC00));
                return true;
            }
            appendUtf8(static_cast<std::uint32_t>(unit));
            return true;
        }
        default:
            return false;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // The characters that may continue a number; whether they form one is checked afterwards.
    static bool inNumber(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

    static const char* numberEnd(const char* at, const char* end)
    {
        while (at != end && inNumber(*at))
            ++at;
        return at;
    }

    // JSON's number grammar over the whole token: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    // Returns the length of the longest prefix that is a number, or 0 when a number begun
    // breaks off (a sign without digits, a point or exponent without digits), and whether it
    // is an integer.
    static std::size_t numberLength(std::string_view token, bool& integer)
    {
        std::size_t i = 0;
        const std::size_t n = token.size();
        integer = true;
        if (i < n && token[i] == '-')
            ++i;
        if (i == n || !isDigit(token[i]))
            return 0;
        if (token[i] == '0') {
            ++i;
        } else {
            while (i < n && isDigit(token[i]))
                ++i;
        }
        if (i < n && token[i] == '.') {
            integer = false;
            ++i;
            if (i == n || !isDigit(token[i]))
                return 0;
            while (i < n && isDigit(token[i]))
                ++i;
        }
        if (i < n && (token[i] == 'e' || token[i] == 'E')) {
            integer = false;
            ++i;
            if (i < n && (token[i] == '+' || token[i] == '-'))
                ++i;
            if (i == n || !isDigit(token[i]))
                return 0;
            while (i < n && isDigit(token[i]))
                ++i;
        }
        return i;
    }

    // A number whose first character was just taken.
    Step readNumber()
    {
        // The token where it lies when the piece holds all of it, else gathered.
        const char* const start = m_at - 1;
        const char* at = numberEnd(m_at, m_end);
        std::string_view token;
        if (at != m_end) {
            token = std::string_view(start, static_cast<std::size_t>(at - start));
        } else {
            m_number.assign(start, at);
            m_at = at;
            while (more()) {
                at = numberEnd(m_at, m_end);
                m_number.append(m_at, at);
                m_at = at;
                if (at != m_end)
                    break;
            }
            token = m_number;
        }
        bool integer = true;
        const std::size_t length = numberLength(token, integer);
        if (length == 0)
            return Step::Invalid;
        if (token.data() == start)
            m_at = start + length;
        // Characters of a number right after one can begin no token that may follow a value:
        // the text is no JSON, once the number is taken as the library takes it.
        const bool trailing = length < token.size();
        token = token.substr(0, length);

        const char* const begin = token.data();
        const char* const end = begin + token.size();
        Step step = Step::Invalid;
        bool converted = false;
        if (integer) {
            if (*begin == '-') {
                std::int64_t value = 0;
                const auto result = std::from_chars(begin, end, value);
                if ((converted = result.ec == std::errc() && result.ptr == end))
                    step = handled(m_handler.number_integer(value));
            } else {
                std::uint64_t value = 0;
                const auto result = std::from_chars(begin, end, value);
                if ((converted = result.ec == std::errc() && result.ptr == end))
                    step = handled(m_handler.number_unsigned(value));
            }
        }
        if (!converted) {
            double value = 0;
            const auto result = std::from_chars(begin, end, value);
            if (result.ec == std::errc::result_out_of_range) {
                // Beyond a double, or below its smallest: the C library says which, as for the
                // library, with the locale's decimal point.
                std::string text(token);
                const char point = *std::localeconv()->decimal_point;
                for (char& c : text) {
                    if (c == '.')
                        c = point;
                }
                value = std::strtod(text.c_str(), nullptr);
            }
            if (!std::isfinite(value))
                return Step::Invalid;
            step = handled(m_handler.number_float(value));
        }
        return step == Step::Ok && trailing ? Step::Invalid : step;
    }

    Source& m_source;
    Handler& m_handler;
    const char* m_begin = nullptr;
    const char* m_at = nullptr;
    const char* m_end = nullptr;
    // Bytes of the pieces before the current one.
    std::size_t m_consumed = 0;
    std::string m_text;
    std::string m_number;
};
