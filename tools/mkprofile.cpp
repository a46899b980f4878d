// mkprofile: writes an OS/2 binary profile from a text description.
//
//   mkprofile DESCRIPTION OUTPUT     (DESCRIPTION "-" reads standard input)
//
// The description holds [application] lines, each followed by its keys as
// key=text (a string value, stored with its NUL) or key:text (data, stored
// exactly). See ProfileWriter.h for comments and escapes.
//
// OUTPUT is written through, as cp writes: a link given is followed and
// stays a link, and /dev/stdout is standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "ProfileWriter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mkprofile DESCRIPTION OUTPUT\n";
        return 2;
    }
    const std::string source = argv[1];
    std::string text;
    if (source == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::cerr << "mkprofile: cannot read " << source << "\n";
            return 1;
        }
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }

    profilewriter::ProfileContent apps;
    std::string error;
    if (!profilewriter::parseProfileDescription(text, &apps, &error)) {
        std::cerr << "mkprofile: " << source << ": " << error << "\n";
        return 1;
    }
    const std::string bytes = profilewriter::profileBytes(apps);
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    int err = fd < 0 ? errno : 0;
    while (err == 0 && left > 0) {
        const ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) err = errno;
        else {
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        std::cerr << "mkprofile: cannot write " << argv[2] << ": " << std::strerror(err) << "\n";
        return 1;
    }
    return 0;
}
