// The profile benchmark's helper.
//
//   profile_worker             times the profile worker alone, in-process:
//                              the measuring and judging of checkIniFiles
//                              over the profiles named by USER_INI and
//                              SYSTEM_INI, without the process start and
//                              the state file; prints microseconds
//   profile_worker craft APPS KEYS OUTPUT
//                              writes the crafted profile that once made
//                              measuring quadratic: APPS applications all
//                              named A, KEYS keys under the first, every
//                              key's value the same 65,535 bytes
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

void put16(std::string& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Header, the application records each followed by its name "A", the key
// records of the first each followed by its name, then the one value.
std::string crafted(unsigned long apps, unsigned long keys) {
    std::string b(20, '\0');
    put32(b, 0, 0xFFFFFFFFu);
    put32(b, 4, apps ? 20 : 0);
    std::size_t firstKeyLink = 0;
    std::vector<std::size_t> keyRecords;
    for (unsigned long a = 0; a < apps; ++a) {
        const std::size_t at = b.size();
        b.resize(at + 22, '\0');
        put32(b, at, a + 1 < apps ? static_cast<std::uint32_t>(at + 22) : 0);
        put16(b, at + 12, 2);
        put16(b, at + 14, 2);
        put32(b, at + 16, static_cast<std::uint32_t>(at + 20));
        b[at + 20] = 'A';
        if (a == 0) firstKeyLink = at + 4;
    }
    for (unsigned long k = 0; k < keys; ++k) {
        const std::string name = "k" + std::to_string(k);
        const std::size_t at = b.size();
        if (k == 0) put32(b, firstKeyLink, static_cast<std::uint32_t>(at));
        b.resize(at + 24 + name.size() + 1, '\0');
        put32(b, at, k + 1 < keys ? static_cast<std::uint32_t>(at + 24 + name.size() + 1) : 0);
        put16(b, at + 8, static_cast<unsigned>(name.size() + 1));
        put16(b, at + 10, static_cast<unsigned>(name.size() + 1));
        put32(b, at + 12, static_cast<std::uint32_t>(at + 24));
        std::memcpy(&b[at + 24], name.data(), name.size());
        keyRecords.push_back(at);
    }
    const std::size_t value = b.size();
    for (unsigned i = 0; i < 0xFFFF; ++i) b += static_cast<char>(i * 7 + 3);
    for (std::size_t at : keyRecords) {
        put16(b, at + 16, 0xFFFF);
        put16(b, at + 18, 0xFFFF);
        put32(b, at + 20, static_cast<std::uint32_t>(value));
    }
    put32(b, 8, static_cast<std::uint32_t>(b.size()));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "craft") == 0) {
        const std::string b = crafted(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
        FILE* out = std::fopen(argv[4], "wb");
        if (!out || std::fwrite(b.data(), 1, b.size(), out) != b.size() || std::fclose(out) != 0) {
            std::perror(argv[4]);
            return 1;
        }
        return 0;
    }
    allocPathBuffers();
    initProgramState();
    auto start = std::chrono::steady_clock::now();
    checkIniFiles(nullptr);
    auto end = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    std::fprintf(stderr, "ApplSize %u KeySize %u KeyValues %u\n", cApplSize, cKeySize, cKeyValues);
    releasePathBuffers();
    return 0;
}
