// mkprofile: writes an OS/2 binary profile from a text description.
//
//   mkprofile DESCRIPTION OUTPUT     (DESCRIPTION "-" reads standard input)
//
// The description holds [application] lines, each followed by its keys as
// key=text (a string value, stored with its NUL) or key:text (data, stored
// exactly). See ProfileWriter.h for comments and escapes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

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

    ts::ProfileContent apps;
    std::string error;
    if (!ts::parseProfileDescription(text, &apps, &error)) {
        std::cerr << "mkprofile: " << source << ": " << error << "\n";
        return 1;
    }
    try {
        ts::writeProfile(argv[2], apps);
    } catch (const std::exception& e) {
        std::cerr << "mkprofile: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
