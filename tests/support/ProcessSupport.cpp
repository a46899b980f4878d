#include "ProcessSupport.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ts {

RunResult runThroughShell(const Drive& drive, const std::vector<std::string>& args, const std::string& setup,
                          const std::string& redirections, RunOptions options) {
    std::string script = setup.empty() ? std::string() : setup + "; ";
    script += "exec \"$0\"";
    for (std::size_t i = 1; i <= args.size(); ++i) script += " \"${" + std::to_string(i) + "}\"";
    script += " " + redirections;
    std::vector<std::string> shellArgs = {"-c", script, tolvaneExe()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    options = drive.here(std::move(options));
    options.argv0 = "sh";
    return runProgram("/bin/sh", shellArgs, options);
}

Unprivileged::Unprivileged() : asRoot(geteuid() == 0) {
    if (asRoot) uid = gid = 65534;
}

void Unprivileged::ownTree(const std::string& root) const {
    if (!asRoot) return;
    if (lchown(root.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        throw std::runtime_error("lchown " + root + ": " + std::strerror(errno));
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const std::string& name : listDir(root)) ownTree(root + "/" + name);
}

bool Unprivileged::canReach(const std::string& path) const {
    if (!asRoot) return true;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat st;
        if (stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return true;
}

RunOptions Unprivileged::options(RunOptions options) const {
    options.uid = uid;
    options.gid = gid;
    return options;
}

bool notRun(const RunResult& r) { return r.status == 125 || r.status == 126 || r.status == 127; }

}  // namespace ts
