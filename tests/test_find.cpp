// Directory search and file status of the platform layer, on real trees.
// Paths are given the OS/2 way, from the test's working directory.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"

namespace {

constexpr ULONG kAll = FILE_ARCHIVED | FILE_DIRECTORY | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY;

struct Listing {
    APIRET first = NO_ERROR;
    std::map<std::string, ULONG> entries;  // name -> attributes
};

// A whole search, one entry per call.
Listing search(const std::string& pattern, ULONG mask = kAll) {
    Listing l;
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    ULONG n = 1;
    APIRET rc = l.first = DosFindFirst(pattern.c_str(), &h, mask, &buf, sizeof buf, &n, FIL_STANDARD);
    while (rc == NO_ERROR) {
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buf.cchName, std::strlen(buf.achName));
        EXPECT_TRUE(l.entries.emplace(buf.achName, buf.attrFile).second) << "twice: " << buf.achName;
        n = 1;
        rc = DosFindNext(h, &buf, sizeof buf, &n);
    }
    EXPECT_EQ(n, 0u);
    if (l.first == NO_ERROR) {
        EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
        EXPECT_EQ(DosFindClose(h), NO_ERROR);
    }
    return l;
}

// The size that opening the file and reading its status give, or the code
// of the call that failed.
struct Sized {
    APIRET rc;
    ULONG size;
};

Sized sizeOf(const std::string& path) {
    HFILE hf;
    ULONG action;
    APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr);
    if (rc != NO_ERROR) return {rc, 0};
    FILESTATUS3 st;
    rc = DosQueryFileInfo(hf, FIL_STANDARD, &st, sizeof st);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    return {rc, rc == NO_ERROR ? st.cbFile : 0};
}

class Find : public ::testing::Test {
protected:
    void SetUp() override {
        ts::makeDirs(dir / "Desk/Sub");
        ts::writeFile(dir / "Desk/File.txt", "12345");
        ts::writeFile(dir / "Desk/.hidden", "12");
        ts::writeFile(dir / "Desk/Sub/inner", "");
        symlink("Sub", (dir / "Desk/toSub").c_str());
        symlink("File.txt", (dir / "Desk/toFile").c_str());
        symlink("..", (dir / "Desk/up").c_str());
        mkfifo((dir / "Desk/fifo").c_str(), 0644);
    }
    std::string desk() const { return "Desk"; }
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

TEST_F(Find, ListsEveryEntryOnceAndOnlyRealDirectoriesAsDirectories) {
    Listing l = search(desk() + "\\*.*");
    ASSERT_EQ(l.first, NO_ERROR);
    const std::map<std::string, ULONG> expected = {
        {".", FILE_DIRECTORY},  {"..", FILE_DIRECTORY},    {"Sub", FILE_DIRECTORY}, {"File.txt", FILE_NORMAL},
        {".hidden", FILE_HIDDEN}, {"toSub", FILE_NORMAL}, {"toFile", FILE_NORMAL},  {"up", FILE_NORMAL},
        {"fifo", FILE_NORMAL},
    };
    EXPECT_EQ(l.entries, expected);
}

TEST_F(Find, MaskWithoutDirectoriesOrHiddenLeavesThemOut) {
    Listing l = search(desk() + "\\*.*", FILE_READONLY | FILE_ARCHIVED);
    for (const char* name : {".", "..", "Sub", ".hidden"}) EXPECT_EQ(l.entries.count(name), 0u) << name;
    EXPECT_EQ(l.entries.count("File.txt"), 1u);
}

TEST_F(Find, PatternsAndNamesIgnoreLetterCase) {
    Listing l = search("DESK\\*.TXT");
    ASSERT_EQ(l.first, NO_ERROR);
    EXPECT_EQ(l.entries, (std::map<std::string, ULONG>{{"File.txt", FILE_NORMAL}}));
    EXPECT_EQ(search(desk() + "\\*.nothing").first, ERROR_NO_MORE_FILES);
}

TEST_F(Find, WhatCannotBeListedFailsTheFirstCall) {
    for (const char* what : {"\\missing\\*.*", "\\File.txt\\*.*", "\\fifo\\*.*", "\\toFile\\*.*"}) {
        Listing l = search(desk() + what);
        EXPECT_NE(l.first, NO_ERROR) << what;
        EXPECT_TRUE(l.entries.empty()) << what;
    }
    EXPECT_EQ(DosFindClose(HDIR_CREATE), ERROR_INVALID_HANDLE);
    ULONG n = 1;
    FILEFINDBUF3 buf;
    EXPECT_EQ(DosFindNext(12345, &buf, sizeof buf, &n), ERROR_INVALID_HANDLE);
}

// The descriptors this process holds.
std::size_t openDescriptors() { return ts::listDir("/proc/self/fd").size(); }

// A search holds its directory open until it is closed, and only then: a
// walk searches every directory of a tree, and a stream left behind by any
// way out of a search would run the walk out of descriptors.
TEST_F(Find, EveryWayOutOfASearchGivesItsDirectoryBack) {
    const std::size_t before = openDescriptors();
    FILEFINDBUF3 buf;
    ULONG n = 1;

    search(desk() + "\\*.*");
    EXPECT_EQ(openDescriptors(), before) << "listed and closed";
    EXPECT_EQ(search(desk() + "\\*.nothing").first, ERROR_NO_MORE_FILES);
    EXPECT_EQ(openDescriptors(), before) << "no entry to hand out";

    HDIR h = HDIR_CREATE;
    ASSERT_EQ(DosFindFirst((desk() + "\\*.*").c_str(), &h, kAll, &buf, sizeof buf, &n, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before + 1) << "open while it lists";
    const HDIR first = h;
    n = 1;
    ASSERT_EQ(DosFindFirst((desk() + "\\Sub\\*.*").c_str(), &h, kAll, &buf, sizeof buf, &n, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(h, first);
    EXPECT_EQ(openDescriptors(), before + 1) << "a handle searched again lists the new directory only";
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before) << "closed";
}

// Only a regular file that can be read has a size; links to one are
// followed. Nothing else is opened.
TEST_F(Find, SizesOnlyOfRegularFiles) {
    ts::makeSparse(dir / "Desk/huge", (4LL << 30) + 7);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "Desk/sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    EXPECT_EQ(sizeOf(desk() + "\\File.txt").size, 5u);
    EXPECT_EQ(sizeOf(desk() + "\\FILE.TXT").size, 5u);
    EXPECT_EQ(sizeOf(desk() + "\\toFile").size, 5u);
    EXPECT_EQ(sizeOf(desk() + "\\huge").size, 7u);  // modulo 2^32
    for (const char* what : {"\\Sub", "\\toSub", "\\fifo", "\\sock", "\\up", "\\missing", ""})
        EXPECT_NE(sizeOf(desk() + what).rc, NO_ERROR) << what;
    close(sock);

    // The same through the entry a search has just handed out.
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    ULONG n = 1;
    std::map<std::string, Sized> seen;
    for (APIRET rc = DosFindFirst((desk() + "\\*.*").c_str(), &h, kAll, &buf, sizeof buf, &n, FIL_STANDARD);
         rc == NO_ERROR; rc = DosFindNext(h, &buf, sizeof buf, &n))
        seen[buf.achName] = sizeOf(desk() + "\\" + buf.achName);
    DosFindClose(h);
    EXPECT_EQ(seen["File.txt"].size, 5u);
    EXPECT_EQ(seen["toFile"].size, 5u);
    EXPECT_EQ(seen["huge"].size, 7u);
    EXPECT_EQ(seen[".hidden"].size, 2u);
    for (const char* name : {".", "..", "Sub", "toSub", "fifo", "sock", "up"}) EXPECT_NE(seen[name].rc, NO_ERROR) << name;
}

TEST_F(Find, OnlyOpeningAnExistingFileForReadingIsProvided) {
    HFILE hf;
    ULONG action;
    const std::string path = desk() + "\\File.txt";
    EXPECT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, 0x0012, OPEN_ACCESS_READONLY, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS, 0x0002, nullptr),
              ERROR_INVALID_PARAMETER);
    FILESTATUS3 st;
    EXPECT_EQ(DosQueryFileInfo(0, FIL_STANDARD, &st, sizeof st), ERROR_INVALID_HANDLE);
    ASSERT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY,
                      nullptr),
              NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &st, sizeof st), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(hf), ERROR_INVALID_HANDLE);
}

// Counts the entries of dir and adds up the sizes of its files; with
// descend, the same for its subdirectories, each searched while the search
// of dir stays open, as a walk nests them.
void walk(const std::string& dir, bool descend, long& count, long& total) {
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    ULONG n = 1;
    for (APIRET rc = DosFindFirst((dir + "\\*.*").c_str(), &h, kAll, &buf, sizeof buf, &n, FIL_STANDARD);
         rc == NO_ERROR; rc = DosFindNext(h, &buf, sizeof buf, &n)) {
        ++count;
        const std::string path = dir + "\\" + buf.achName;
        if (!(buf.attrFile & FILE_DIRECTORY)) total += sizeOf(path).size;
        else if (descend && buf.achName[0] != '.') walk(path, false, count, total);
    }
    DosFindClose(h);
}

// Searches and open files of several threads at once, each over its own
// tree, nested as a walk nests them.
TEST(ThreadedFind, ConcurrentWalksKeepTheirHandlesApart) {
    ts::TempDir dir;
    ts::InDirectory here(dir.path());
    const int threads = 6;
    for (int t = 0; t < threads; ++t) {
        for (int d = 0; d <= t; ++d) ts::makeFiles(dir / ("t" + std::to_string(t) + "/d" + std::to_string(d)), 5, t + 1);
    }
    std::vector<long> totals(threads), counts(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string root = "t" + std::to_string(t);
            for (int round = 0; round < 50; ++round) walk(root, true, counts[t], totals[t]);
        });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        const int dirs = t + 1;
        EXPECT_EQ(counts[t], 50L * (2 + dirs + dirs * 7)) << t;
        EXPECT_EQ(totals[t], 50L * dirs * 5 * (t + 1)) << t;
    }
}

}  // namespace
