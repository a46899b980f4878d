// Why the archive control file cannot be used, said so that it leads to the
// fix: the settings file, the drive's link, BootDir, FileKey, a lock, the
// volume's or the file's permissions.
#include <cerrno>
#include <cstring>
#include <string>

#include "Archive.h"
#include "Diag.h"

namespace {


// Without FileKey the path ends in the boot directory, or the drive.
void failNoFileKey(const Settings& s) {
    fail("FileKey is not set in settings file %s, so %s names no archive control file: add the line FileKey=<its file "
         "name, shifted>, the key spelt exactly so with = right after it; tolvane-filekey NAME prints the value",
         shownPath(s.iniFile).c_str(), s.archBaseFName);
}

bool hasDriveLetter(const char* drive) {
    const char c = drive[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && drive[1] == ':';
}

// Why the file is not there, in the order a user would look: the drive
// where the layer makes it, the directory, the name from FileKey.
std::string whyMissing(const Settings& s, int err) {
    std::string place, entry;
    if (hasDriveLetter(s.bootDrive)) {
        const char letter = upperAscii(s.bootDrive[0]);
        const char drive[3] = {letter, ':', '\0'};
        const int kind = rtDrivePlace(drive, &place, &entry) ? rtKindOf(drive) : -1;
        const std::string link = "ln -s /mnt/os2 " + entry;
        switch (kind) {
        case RT_KIND_NOTHING:
            return std::string("drive ") + drive + " has no link in " + place +
                   "; link the mounted OS/2 volume there: " + link;
        case RT_KIND_DANGLING_LINK:
            return std::string("drive ") + drive + " is a link in " + place +
                   " that leads to nothing (is the OS/2 volume mounted?); point it at the volume: ln -sfn /mnt/os2 " +
                   entry;
        case RT_KIND_REGULAR_FILE:
        case RT_KIND_OTHER:
            return std::string("drive ") + drive + " in " + place +
                   " is not a directory; make it a link to the mounted OS/2 volume: " + link;
        case RT_KIND_DIRECTORY:
            // A mount point with nothing mounted on it: no setting is wrong.
            if (rtIsEmptyDirectory(drive) == 1)
                return std::string("drive ") + drive + " in " + place + " (host path " + rtHostPath(drive) +
                       ") is empty: is the OS/2 volume mounted? Mount it there, or point " + drive +
                       " at it: ln -sfn /mnt/os2 " + entry;
            break;
        default: break;
        }
    }
    // BootDir is joined to the name as it stands: without it the name lies
    // in the drive's root, without its closing backslash it runs into it.
    const std::size_t dirLength = std::strlen(s.bootDir);
    if (dirLength == 0)
        return std::string("BootDir is not set in ") + s.iniFile + ", so the name is looked for in the root of the drive" +
               " (" + s.archBaseFName + "); add the line BootDir=\\OS2\\BOOT\\ (the directory that holds the file, " +
               "with its closing backslash), the key spelt exactly so with = right after it";
    // A blank after the backslash is part of the name, and easy not to see.
    std::size_t shown = dirLength;
    while (shown > 0 && (s.bootDir[shown - 1] == ' ' || s.bootDir[shown - 1] == '\t')) --shown;
    if (shown < dirLength && shown > 0 && (s.bootDir[shown - 1] == '\\' || s.bootDir[shown - 1] == '/'))
        return std::string("BootDir=\"") + s.bootDir + "\" in " + s.iniFile + " ends in a blank after its closing " +
               "backslash, and the blank is part of the name (" + s.archBaseFName + "); remove the blank: BootDir=" +
               std::string(s.bootDir, shown);
    if (s.bootDir[dirLength - 1] != '\\' && s.bootDir[dirLength - 1] != '/')
        return std::string("BootDir=") + s.bootDir + " in " + s.iniFile + " lacks its closing backslash, so the name " +
               "runs into it (" + s.archBaseFName + "); write BootDir=" + s.bootDir + "\\";
    const char* slash = std::strrchr(s.archBaseFName, '\\');
    const std::string dir = slash ? std::string(s.archBaseFName, static_cast<std::size_t>(slash - s.archBaseFName + 1)) : "";
    const int dirKind = dir.empty() ? RT_KIND_DIRECTORY : rtKindOf(dir.c_str());
    if (dirKind == RT_KIND_NOTHING || dirKind == RT_KIND_DANGLING_LINK)
        return "the directory " + dir + " does not exist; BootDir in " + s.iniFile + " names it" +
               (s.bootDrive[0] == '\0' ? ", and OSBootDrive, which is not set, its drive" : "");
    if (dirKind == RT_KIND_REGULAR_FILE || dirKind == RT_KIND_OTHER)
        return dir + " is not a directory; BootDir in " + s.iniFile + " names it";
    const std::string why = reasonText(err) + "; ";
    // The plain name is the likeliest slip: it decodes to another name.
    const std::string written = fnCheckSectionWithEqual(s.text, "FileKey");
    if (rtKindOf((dir + written).c_str()) == RT_KIND_REGULAR_FILE)
        return why + "FileKey=" + written + " in " + s.iniFile + " is the plain name of a file that is there, but " +
               "FileKey holds the name shifted, each character raised by its position: write FileKey= and what " +
               "tolvane-filekey " + written + " prints instead";
    return why + "the name " + s.archBaseFile + " is what FileKey in " + s.iniFile +
           " decodes to: FileKey holds the name shifted, each character raised by its position, and tolvane-filekey "
           "NAME prints that value";
}

}  // namespace

// The archive control file as every message names it.
std::string archiveNamed(const Settings& s) { return shownPath(s.archBaseFName); }

// No path was composed: the settings file is not there, could not be read,
// or sets none of the three keys; or the path composed was refused, which
// was reported then. Told from what the load found, not by a new look.
void failNoArchivePath(const Settings& s) {
    if (s.iniFile[0] == '\0') {
        fail("no archive control file: no settings were read");
        return;
    }
    if (s.bootDrive[0] != '\0' || s.bootDir[0] != '\0' || s.archBaseFile[0] != '\0') return;  // refused as too long
    const TextCopy* copy = &s.text;
    const std::string settings = shownPath(s.iniFile);
    if (!copy->exists) {
        fail("no archive control file: settings file %s not found in %s (the program directory: the invocation path "
             "up to its last backslash, else the current directory)",
             s.iniFile, rtHostPath(directoryOf(s.iniFile).c_str()).c_str());
    } else if (copy->err == EINVAL || copy->err == EISDIR) {
        fail("no archive control file: settings file %s is not a regular file", settings.c_str());
    } else if (copy->err != 0) {
        fail("no archive control file: settings file %s cannot be read: %s", settings.c_str(),
             reasonText(copy->err).c_str());
    } else {
        fail("no archive control file: settings file %s sets none of OSBootDrive, BootDir and FileKey (a key is spelt "
             "exactly so, case included, with = right after it)",
             settings.c_str());
    }
}

// Why the open failed, said so that it leads to the fix.
void failArchiveOpen(const Settings& s, int err, bool reading) {
    const bool missing = err == ENOENT || err == ENOTDIR;
    if (missing && s.archBaseFile[0] == '\0') {
        failNoFileKey(s);
        return;
    }
    std::string why;
    if (missing) {
        why = whyMissing(s, err);
    } else if (err == EBUSY) {
        // The only busy file is one whose lock another process holds.
        why = "it is locked by another process; try again once that process has finished with it";
    } else if (err == EROFS) {
        why = reasonText(err) + "; mount the volume read-write to switch (/STATUS and /NARC:? only read)";
    } else if (err == EACCES || err == EPERM) {
        why = reasonText(err) +
              (reading ? "; this user may not read it" : "; this user may not write it (/STATUS and /NARC:? only read)");
    } else {
        why = reasonOf(err, s.archBaseFName);
    }
    fail("cannot open archive control file %s%s: %s", archiveNamed(s).c_str(), reading ? " to read" : "", why.c_str());
}

void failArchiveNotRegular(const Settings& s) {
    if (s.archBaseFile[0] == '\0') failNoFileKey(s);
    else fail("archive control file %s is not a regular file; it was left as it is", archiveNamed(s).c_str());
}
