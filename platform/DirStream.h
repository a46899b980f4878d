// A directory stream closed when its holder goes.
#pragma once

#include <dirent.h>
#include <memory>

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;
