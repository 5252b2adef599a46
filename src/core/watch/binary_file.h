#pragma once

// Small helpers for the binary files of change marking: whole files written under a
// temporary name and renamed, read back in one piece.

#include <cstdint>
#include <cstring>
#include <string>

namespace watch {

// Writes `bytes` as `path`: a complete file under its final name, or none at all.
bool writeWholeFile(const std::string& path, const std::string& bytes);
bool readWholeFile(const std::string& path, std::string& bytes);

template <typename T> void putValue(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads values from a buffer; `ok` turns false on the first read past its end.
class Reader {
public:
    explicit Reader(const std::string& bytes) : m_bytes(bytes) {}
    template <typename T> T get() {
        T value{};
        if (m_pos + sizeof value > m_bytes.size()) {
            m_ok = false;
            return value;
        }
        std::memcpy(&value, m_bytes.data() + m_pos, sizeof value);
        m_pos += sizeof value;
        return value;
    }
    std::string bytes(std::size_t n) {
        if (m_pos + n > m_bytes.size()) {
            m_ok = false;
            return std::string();
        }
        std::string out = m_bytes.substr(m_pos, n);
        m_pos += n;
        return out;
    }
    std::size_t remaining() const { return m_bytes.size() - m_pos; }
    std::size_t position() const { return m_pos; }
    bool ok() const { return m_ok; }

private:
    const std::string& m_bytes;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

} // namespace watch
