// The program against a real FAT file system mounted through FUSE as its
// drive C:, as a user switches a virtual machine's disk: what it writes is
// read back from the image once it is unmounted.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "FatSupport.h"
#include "ProfileWriter.h"

namespace {

#define SKIP_WITHOUT_FAT()                                                              \
    do {                                                                                \
        const std::string why = ts::FatVolume::unavailable();                          \
        if (!why.empty()) GTEST_SKIP() << "no FAT file system through FUSE: " << why; \
    } while (0)

// A program directory on the host whose drive C: is the FAT volume, which
// holds OS2/BOOT/WPSARCH.DAT (archiveImage(0, 3)) and what the test puts
// there before mount().
struct FatDrive {
    ts::FatVolume fat;
    ts::Drive d;

    FatDrive() {
        fat.makeDirs("OS2/BOOT");
        fat.put("OS2/BOOT/WPSARCH.DAT", ts::archiveImage(0, 3));
    }
    // Mounts the volume and makes it the drive.
    bool mount(bool readWrite = true) {
        if (!fat.mount(readWrite)) return false;
        ts::removeTree(d.path("C:"));
        return symlink(fat.mountPoint().c_str(), d.path("C:").c_str()) == 0;
    }
    // Unmounts it and gives its archive control file.
    std::string archiveAfterUnmount() {
        EXPECT_TRUE(fat.unmount()) << fat.why();
        return fat.get("OS2/BOOT/WPSARCH.DAT");
    }
};

#define MOUNT_OR_SKIP(drive)                                                       \
    do {                                                                           \
        if (!(drive).fat.ok() || !(drive).mount()) GTEST_SKIP() << (drive).fat.why(); \
    } while (0)

TEST(Fat, SwitchAndCountBytesReachTheImage) {
    SKIP_WITHOUT_FAT();
    FatDrive f;
    MOUNT_OR_SKIP(f);
    for (const char* arg : {"/ON", "/NARC:7"}) {
        ts::RunResult r = f.d.run({arg});
        EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
    }
    ts::RunResult r = f.d.run({"/STATUS"});
    EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{"WPS Archiving is active", "OS/2 will hold 7 backups of your WPS"}))
        << r.err;
    EXPECT_EQ(f.archiveAfterUnmount(), ts::archiveImage(1, 7));
    EXPECT_EQ(f.fat.check(), "");
}

// A profile far longer than a page, read through FUSE, measures as on the
// host's own file system.
TEST(Fat, ProfileMeasuresEqualThoseOnTheHost) {
    SKIP_WITHOUT_FAT();
    ts::ProfileContent user, system;
    for (int a = 0; a < 40; ++a) {
        ts::ProfileApp app{"Application" + std::to_string(a), {}};
        for (int k = 0; k < 25; ++k)
            app.keys.push_back({"Key" + std::to_string(k), ts::profileString(std::string(20 + a + k, 'a' + (k % 26)))});
        (a % 2 ? user : system).push_back(app);
    }
    const std::string userBytes = ts::profileBytes(user);
    const std::string systemBytes = ts::profileBytes(system);
    ASSERT_GT(userBytes.size(), 16384u);

    ts::Drive host;
    ts::writeFile(host.userProfile(), userBytes);
    ts::writeFile(host.systemProfile(), systemBytes);
    ts::RunResult onHost = host.run({"/AUTOINI"});
    ASSERT_EQ(onHost.status, 0) << onHost.err;

    FatDrive f;
    f.fat.put("OS2/OS2.INI", userBytes);
    f.fat.put("OS2/OS2SYS.INI", systemBytes);
    MOUNT_OR_SKIP(f);
    ts::RunResult onFat = f.d.run({"/AUTOINI"});
    EXPECT_EQ(onFat.status, 0) << onFat.err;
    EXPECT_EQ(onFat.err, "");
    for (const char* key : {"ApplSize", "KeySize", "KeyValues"}) {
        EXPECT_NE(host.stored(key), "0") << key;
        EXPECT_EQ(f.d.stored(key), host.stored(key)) << key;
    }
}

// The program directory on the volume: the settings, the state file and its
// numbered copies lie there, on a file system that has no permission bits.
TEST(Fat, StateFileAndItsCopiesOnTheVolume) {
    SKIP_WITHOUT_FAT();
    FatDrive f;
    std::vector<std::string> settings = ts::driveSettings();
    settings.push_back("LogFileCopy=2");
    f.fat.makeDirs("TOLVANE");
    f.fat.put("TOLVANE/TOLVANE.INA", ts::crlf(settings));
    MOUNT_OR_SKIP(f);
    ts::RunOptions options;
    options.argv0 = "C:\\TOLVANE\\tolvane";
    ts::writeFile(f.d.path("Tolvane.INA"), "");  // not this one
    std::vector<std::string> states;
    for (const char* arg : {"/ON", "/OFF", "/ON"}) {
        ts::RunResult r = f.d.run({arg}, options);
        EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
        states.push_back(ts::readFile(f.fat.mountPoint() + "/TOLVANE/Tolvane.LOG"));
    }
    EXPECT_FALSE(ts::exists(f.d.path("Tolvane.LOG")));
    ASSERT_TRUE(f.fat.unmount()) << f.fat.why();
    const std::vector<std::string> names = f.fat.list("TOLVANE");
    // New files keep the spelling they are given; mcopy spelt the settings file.
    EXPECT_EQ(names, (std::vector<std::string>{"TOLVANE.INA", "Tolvane.LO1", "Tolvane.LO2", "Tolvane.LOG"}));
    EXPECT_EQ(f.fat.get("TOLVANE/TOLVANE.LOG"), states[2]);
    EXPECT_EQ(f.fat.get("TOLVANE/TOLVANE.LO1"), states[1]);
    EXPECT_EQ(f.fat.get("TOLVANE/TOLVANE.LO2"), states[0]);
    EXPECT_EQ(f.fat.get("OS2/BOOT/WPSARCH.DAT"), ts::archiveImage(1, 3));
}

// fusefat gives each spelling of one file its own inode: another spelling of
// the archive control file as LogFile is still that file, and refused.
TEST(Fat, LogFileSpeltOtherwiseIsStillTheArchiveControlFile) {
    SKIP_WITHOUT_FAT();
    FatDrive f;
    std::vector<std::string> settings = ts::driveSettings();
    settings.back() = "LogFile=C:\\OS2\\BOOT\\wpsarch.dat";
    f.d.settings(settings);
    MOUNT_OR_SKIP(f);
    ts::RunResult r = f.d.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("LogFile names C:\\OS2\\BOOT\\wpsarch.dat"), std::string::npos) << r.err;
    EXPECT_EQ(f.archiveAfterUnmount(), ts::archiveImage(0, 3));
}

}  // namespace
