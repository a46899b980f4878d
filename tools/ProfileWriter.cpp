#include "ProfileWriter.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace profilewriter {

namespace {

constexpr std::uint64_t HEADER = 20;
constexpr std::uint64_t APP_RECORD = 20;
constexpr std::uint64_t KEY_RECORD = 24;

std::uint16_t nameLength(const std::string& name) {
    if (name.size() + 1 > 0xFFFF) throw std::invalid_argument("profile name longer than 65534 bytes");
    return static_cast<std::uint16_t>(name.size() + 1);
}

std::uint16_t valueLength(const std::string& value) {
    if (value.size() > 0xFFFF) throw std::invalid_argument("profile value longer than 65535 bytes");
    return static_cast<std::uint16_t>(value.size());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads text up to an unescaped stop character (or the end), undoing the
// escapes. *pos ends at the stop character. False on a bad escape.
bool unescape(const std::string& line, std::size_t* pos, const char* stops, std::string* out, std::string* why) {
    for (; *pos < line.size(); ++*pos) {
        char c = line[*pos];
        if (std::string(stops).find(c) != std::string::npos) return true;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++*pos >= line.size()) return *why = "a backslash ends the line", false;
        char e = line[*pos];
        switch (e) {
        case 'r': *out += '\r'; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '0': *out += '\0'; break;
        case 'x': {
            int hi = *pos + 1 < line.size() ? hexDigit(line[*pos + 1]) : -1;
            int lo = *pos + 2 < line.size() ? hexDigit(line[*pos + 2]) : -1;
            if (hi < 0 || lo < 0) return *why = "\\x needs two hexadecimal digits", false;
            *out += static_cast<char>(hi * 16 + lo);
            *pos += 2;
            break;
        }
        case '\\': case '=': case ':': case ']': case '[': case '#': case ';': *out += e; break;
        default: return *why = std::string("unknown escape \\") + e, false;
        }
    }
    return true;
}

}  // namespace

std::string profileString(const std::string& text) { return text + std::string(1, '\0'); }

std::uint32_t getU32(const std::string& bytes, std::uint32_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::uint32_t>(i)));
    return v;
}

void putU16(std::string& bytes, std::uint32_t at, std::uint16_t v) {
    bytes.at(at) = static_cast<char>(v & 0xFF);
    bytes.at(at + 1) = static_cast<char>(v >> 8);
}

void putU32(std::string& bytes, std::uint32_t at, std::uint32_t v) {
    for (std::uint32_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

ProfileImage buildProfile(const ProfileContent& apps) {
    std::uint64_t total = HEADER;
    for (const ProfileApp& a : apps) {
        total += APP_RECORD + nameLength(a.name);
        for (const ProfileKey& k : a.keys) total += KEY_RECORD + nameLength(k.name) + valueLength(k.value);
    }
    if (total > 0xFFFFFFFFu) throw std::invalid_argument("profile larger than 4 GiB");

    ProfileImage img;
    std::string& b = img.bytes;
    b.assign(static_cast<std::size_t>(total), '\0');
    putU32(b, 0, 0xFFFFFFFFu);
    putU32(b, field::HEADER_FIRST_APP, apps.empty() ? 0 : static_cast<std::uint32_t>(HEADER));
    putU32(b, field::HEADER_SIZE, static_cast<std::uint32_t>(total));

    std::uint32_t at = static_cast<std::uint32_t>(HEADER);
    for (std::size_t ai = 0; ai < apps.size(); ++ai) {
        const ProfileApp& a = apps[ai];
        const std::uint32_t rec = at;
        img.appRecords.push_back(rec);
        img.keyRecords.emplace_back();
        const std::uint16_t len = nameLength(a.name);
        putU16(b, rec + field::APP_NAME_LEN, len);
        putU16(b, rec + field::APP_NAME_LEN2, len);
        putU32(b, rec + field::APP_NAME_OFF, rec + static_cast<std::uint32_t>(APP_RECORD));
        b.replace(rec + APP_RECORD, a.name.size(), a.name);
        at = rec + static_cast<std::uint32_t>(APP_RECORD) + len;
        if (!a.keys.empty()) putU32(b, rec + field::APP_FIRST_KEY, at);
        for (std::size_t ki = 0; ki < a.keys.size(); ++ki) {
            const ProfileKey& k = a.keys[ki];
            const std::uint32_t krec = at;
            img.keyRecords.back().push_back(krec);
            const std::uint16_t klen = nameLength(k.name);
            const std::uint16_t vlen = valueLength(k.value);
            const std::uint32_t nameOff = krec + static_cast<std::uint32_t>(KEY_RECORD);
            putU16(b, krec + field::KEY_NAME_LEN, klen);
            putU16(b, krec + field::KEY_NAME_LEN2, klen);
            putU32(b, krec + field::KEY_NAME_OFF, nameOff);
            putU16(b, krec + field::KEY_VALUE_LEN, vlen);
            putU16(b, krec + field::KEY_VALUE_LEN2, vlen);
            putU32(b, krec + field::KEY_VALUE_OFF, nameOff + klen);
            b.replace(nameOff, k.name.size(), k.name);
            b.replace(nameOff + klen, k.value.size(), k.value);
            at = nameOff + klen + vlen;
            if (ki + 1 < a.keys.size()) putU32(b, krec + field::KEY_NEXT, at);
        }
        if (ai + 1 < apps.size()) putU32(b, rec + field::APP_NEXT, at);
    }
    return img;
}

std::string profileBytes(const ProfileContent& apps) { return buildProfile(apps).bytes; }

void writeProfile(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        f.close();
        if (!f) {
            std::remove(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
    }
}

void writeProfile(const std::string& path, const ProfileContent& apps) { writeProfile(path, profileBytes(apps)); }

ProfileMeasures measure(const ProfileContent& apps) {
    ProfileMeasures m;
    m.applSize = 1;
    for (const ProfileApp& a : apps) {
        m.applSize += static_cast<std::uint32_t>(a.name.size() + 1);
        m.keySize += 1;
        for (const ProfileKey& k : a.keys) {
            m.keySize += static_cast<std::uint32_t>(k.name.size() + 1);
            for (unsigned char c : k.value) m.keyValues += c;
        }
    }
    return m;
}

bool parseProfileDescription(const std::string& text, ProfileContent* apps, std::string* error) {
    apps->clear();
    std::size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;

        std::string why;
        std::size_t pos = 0;
        if (line[0] == '[') {
            pos = 1;
            std::string name;
            if (!unescape(line, &pos, "]", &name, &why)) {
            } else if (pos >= line.size()) {
                why = "an application name needs its closing ]";
            } else if (pos + 1 != line.size()) {
                why = "text after the closing ]";
            } else {
                apps->push_back(ProfileApp{name, {}});
                continue;
            }
        } else if (apps->empty()) {
            why = "a key before the first [application]";
        } else {
            ProfileKey key;
            if (unescape(line, &pos, "=:", &key.name, &why)) {
                if (pos >= line.size()) {
                    why = "a key needs = (a string) or : (data) after its name";
                } else {
                    const bool isString = line[pos] == '=';
                    ++pos;
                    if (unescape(line, &pos, "", &key.value, &why)) {
                        if (isString) key.value += '\0';
                        apps->back().keys.push_back(key);
                        continue;
                    }
                }
            }
        }
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    }
    return true;
}

}  // namespace profilewriter
