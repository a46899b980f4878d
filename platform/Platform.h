// The services that the program calls by their OS/2 names, and the few
// runtime calls it needs, for a host that has neither. Every path handed in
// here is an OS/2 path (drive letters, backslashes); only this layer turns it
// into a host path. Nothing here prints: failures come back as codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using APIRET = ULONG;
using PVOID = void*;
using PCSZ = const char*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Return codes. A host failure carries its errno, so that errorText can
// name the reason; a lack of descriptors or memory comes as the system's own
// code for it.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;

// The reason text of a return code (host errors give strerror's text).
std::string errorText(APIRET rc);

// ---- Paths --------------------------------------------------------------

// Where an OS/2 path lies on this host, as a message names it: an absolute
// host path without a closing slash, found as every call finds it (names
// ignoring case, links below a drive followed); where a link leads off the
// drive, where the text leads. An empty path names the working directory.
// Relative only when the working directory cannot be named.
std::string rtHostPath(const char* os2Path);

// Where a drive ("C:") is made on this host, for a message that tells how
// to make it: *place, the directory that holds it as a user knows it ("the
// working directory /work", without the path when it cannot be named);
// *name, its entry there, as ln takes it in that directory ("C:"). False
// when the text names no drive.
bool rtDrivePlace(const char* drive, std::string* place, std::string* name);

// Whether a symbolic link leads the path off its drive: *link is then that
// link's path (OS/2 spelling), *target the text it holds.
bool rtLinkOffDrive(const char* os2Path, std::string* link, std::string* target);

// ---- Directory walk and file sizes -----------------------------------------

// What an entry of a directory is to a walk.
enum class EntryKind {
    directory,  // a real directory, never a link; "." and ".." too
    file,       // a regular file that this process may read: size holds its size
    other,      // a FIFO, a device, a socket, or a link to one of them or to a directory
    unsized,    // could not be told or sized: no permission, gone meanwhile, a link
                // that leads nowhere or off its drive
};

struct DirEntry {
    const char* name;       // valid until the next read of its directory
    EntryKind kind;
    ULONG size;             // a file's size modulo 2^32, else 0
    std::uint64_t device;   // a directory's identity as listed, for
    std::uint64_t inode;    // rtOpenSubdirectory
};

// A directory open for listing. It holds one descriptor until it is closed;
// one thread uses it at a time.
struct RtDirectory;

// Opens the directory at an OS/2 path, the one that a search of its entries
// (the path and "\*.*") lists: "" and "\" name the working directory, "C:"
// the root of drive C:. A lack of descriptors or memory comes
// as ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY.
APIRET rtOpenDirectory(const char* os2Path, RtDirectory** dir);
// Opens the directory that an entry just read from parent names, relative to
// parent, without following a link and only while it is still the directory
// that was listed: one swapped for a link or for another directory meanwhile
// fails. "." and ".." are not entered (ERROR_INVALID_PARAMETER).
APIRET rtOpenSubdirectory(RtDirectory* parent, const DirEntry& entry, RtDirectory** dir);
// The next entry, as the host lists them, "." and ".." included: NO_ERROR,
// ERROR_NO_MORE_FILES after the last, or the code of a failure (a lack of
// descriptors or memory among them, the entry then lost). A symbolic link is
// taken where it leads if that stays on its drive. Nothing but a directory
// is opened, so reading an entry never blocks or acts on a device.
APIRET rtReadDirectory(RtDirectory* dir, DirEntry* entry);
void rtCloseDirectory(RtDirectory* dir);

// The size, modulo 2^32, of the regular file at an OS/2 path that this
// process may read, a link followed where it stays on its drive; else the
// code of why not (EISDIR, RT_ENOTREG, ...). The file is not opened.
APIRET rtFileSize(const char* os2Path, ULONG* size);

// ---- Copy and sleep ------------------------------------------------------

constexpr ULONG DCPY_EXISTING = 0x0001;

APIRET DosCopy(PCSZ source, PCSZ target, ULONG option);
// Pauses msec milliseconds.
APIRET DosSleep(ULONG msec);

// ---- Profiles --------------------------------------------------------------

// What the profile queries answer for the user and system profiles
// together, the lists walked name by name as the trigger walks them: the
// application list's size (each name with its NUL, and the closing NUL),
// the sizes of the key lists of the applications listed, and every byte of
// every value of the keys listed, each sum kept modulo 2^32. An application
// listed twice counts twice; a name that holds a NUL is looked up piece by
// piece, as the lists deliver it.
struct ProfileMeasures {
    ULONG applSize = 0;
    ULONG keySize = 0;
    ULONG keyValues = 0;
};

// Which profile failed.
constexpr int PRF_USER = 0;
constexpr int PRF_SYSTEM = 1;

// Why the measurement failed.
constexpr int PRF_NOT_FOUND = 1;    // neither profile exists
constexpr int PRF_NOT_REGULAR = 2;  // a device, a FIFO, a socket
constexpr int PRF_UNREADABLE = 3;   // err is the errno (EISDIR for a directory)
constexpr int PRF_OFF_DRIVE = 4;    // a symbolic link leads off the drive; rtLinkOffDrive names it
constexpr int PRF_DAMAGED = 5;      // err is one of the kinds below

// What is wrong with a damaged profile. offset and length in the failure
// say where, as each kind notes.
constexpr int PRF_TOO_LARGE = 1;          // length: the file's, more than 64 MiB
constexpr int PRF_SHORTER_THAN_HEADER = 2;  // length: the file's
constexpr int PRF_BAD_SIGNATURE = 3;
constexpr int PRF_SIZE_PAST_END = 4;      // offset: the size the header gives; length: the file's
constexpr int PRF_SIZE_BELOW_HEADER = 5;  // offset: the size the header gives
constexpr int PRF_RECORD_OVER_HEADER = 6;  // offset: the record's, from here on
constexpr int PRF_RECORD_PAST_END = 7;     // length: the profile's
constexpr int PRF_RECORD_REACHED_TWICE = 8;
constexpr int PRF_RECORD_OVERLAPS = 9;
constexpr int PRF_NAME_LENGTHS_DIFFER = 10;
constexpr int PRF_NAME_EMPTY = 11;
constexpr int PRF_NAME_OUTSIDE = 12;  // length: the profile's
constexpr int PRF_NAME_WITHOUT_NUL = 13;
constexpr int PRF_VALUE_LENGTHS_DIFFER = 14;
constexpr int PRF_VALUE_OUTSIDE = 15;  // length: the profile's
constexpr int PRF_CUT_SHORT = 16;      // offset: the bytes read; length: the file's when opened
constexpr int PRF_CHANGED = 17;        // it changed while it was read

// The record a damage kind names.
constexpr int PRF_APPLICATION_RECORD = 1;
constexpr int PRF_KEY_RECORD = 2;

struct ProfileFailure {
    int which;   // PRF_USER or PRF_SYSTEM; for PRF_NOT_FOUND both
    int reason;  // PRF_NOT_FOUND ... PRF_DAMAGED
    int err;     // the errno, or the damage kind
    int record;  // PRF_APPLICATION_RECORD, PRF_KEY_RECORD, or 0
    std::uint64_t offset;
    std::uint64_t length;
};

// Measures the user and system profiles at these OS/2 paths together. A
// profile that does not exist counts as empty while the other exists; one
// that exists and cannot be read, or is damaged, fails the measurement, as
// does a pair of which neither exists. 0 with *measures; else the number
// of failures, 1 or 2, in failures[0] and failures[1]: each profile that
// failed, the user profile first, or the one PRF_NOT_FOUND. A profile
// larger than 64 MiB is refused as damaged before it is read. Time and
// memory grow with the files' sizes alone, whatever they hold.
int rtMeasureProfiles(const char* userIni, const char* systemIni, ProfileMeasures* measures,
                      ProfileFailure failures[2]);

// ---- Runtime: low-level files ----------------------------------------------

constexpr int RT_O_RDONLY = 0x0000;
constexpr int RT_O_WRONLY = 0x0001;
constexpr int RT_O_RDWR = 0x0002;
constexpr int RT_O_BINARY = 0x8000;
// Keep other writers out while the file is open: an exclusive lock, taken
// without waiting. A file that another process holds fails with EBUSY.
constexpr int RT_O_DENYWRITE = 0x10000;

constexpr int RT_S_IREAD = 0x0100;
constexpr int RT_S_IWRITE = 0x0080;

constexpr int RT_SEEK_SET = 0;

// The reason of a failure on a path that names no regular file (a
// directory, a device, a FIFO, a socket); no host error has this number.
constexpr int RT_ENOTREG = 0x7F01;
// The reason of a failure on a path below a drive that a symbolic link leads
// off the drive (rtLinkOffDrive names the link).
constexpr int RT_EOFFDRIVE = 0x7F02;

// These behave like the C runtime's calls: -1 and errno on failure.
// Only a regular file is opened: a directory fails with EISDIR, anything
// else with RT_ENOTREG, and a FIFO or a device is never opened at all.
int rtOpen(const char* path, int oflag, int pmode = 0);
std::int64_t rtSeek(int handle, std::int64_t offset, int origin);
std::int64_t rtFileLength(int handle);
int rtSetFileLength(int handle, std::int64_t length);  // cuts or extends
long rtRead(int handle, void* buffer, unsigned count);
long rtWrite(int handle, const void* buffer, unsigned count);
int rtFlush(int handle);  // to stable storage
int rtClose(int handle);
// A file made writable for one access: the path is resolved once, the file
// is made writable on its own descriptor (the owner's write bit added, the
// other bits kept), reopened with oflag by its name in the directory it was
// resolved to, without following a link, and checked to be the same file.
// The handle, or -1 and errno: RT_ENOTREG for anything but a regular file
// (whose mode is not changed), RT_EOFFDRIVE, EBUSY with RT_O_DENYWRITE while
// another process holds it. A file that could not be opened is read-only
// again. Where the mode cannot be changed, the open says whether the file
// can be written anyway.
int rtOpenWritable(const char* path, int oflag);
// Makes the file read-only again (every write bit removed) on the handle
// itself, then closes it: rtClose's answer.
int rtCloseReadOnly(int handle);
// 1 when the file exists and is read-only, 0 when it exists and is
// writable, -1 (errno set) when it cannot be examined.
int rtIsReadOnly(const char* path);
// Whether this process could open the file at path as the program's
// writes do, asked without opening it for writing and changing nothing:
// RT_COULD_WRITE, for writing; RT_COULD_UPDATE, for reading and writing
// once rtOpenWritable has made it writable (which its owner, and root, may); and
// RT_COULD_CREATE_BESIDE, a new file in its directory. 0, or -1 with errno
// as the open would have it (ENOENT, EACCES, EPERM for an immutable file,
// EROFS).
constexpr int RT_COULD_WRITE = 0;
constexpr int RT_COULD_UPDATE = 1;
constexpr int RT_COULD_CREATE_BESIDE = 2;
int rtCouldWrite(const char* path, int how);
// 1 when both paths name one file: the same host path ignoring ASCII case,
// links below a drive resolved, or the same existing file (device and
// inode). 0 otherwise. A FAT volume through FUSE gives each spelling of one
// file its own inode, so the path decides there.
int rtSameFile(const char* a, const char* b);

// ---- Runtime: a file written beside its target ----------------------------

// A new version of a file is written to a temporary beside it and renamed
// over it once whole and flushed, so that the target is always either the
// old file or the new one. The target's path is resolved once: the
// temporary is made, renamed and removed in that directory, by its
// descriptor.
struct RtBeside {
    int handle = -1;     // the temporary, open for writing
    int dir = -1;        // the directory of both, while held
    std::string temp;    // names in that directory
    std::string target;
    std::string where;   // the directory's host path, with its closing slash
};
// Creates the temporary beside the target, exclusively, owner read and
// write whatever the umask: "<target>.~<pid>.new", or "<target>.~<pid>.<n>.new"
// while that name is taken. Temporaries of this target that processes now
// gone left behind are removed first; nothing else is. 0, or -1 and errno.
int rtHoldBeside(const char* path, RtBeside* beside);
// Gives the temporary the permission bits of the target, when it is there,
// and its owner and group as far as this process may set them. 0, or -1 and
// errno.
int rtCopyOwnerAndMode(const RtBeside* beside);
// Flushes the temporary to stable storage and renames it over the target.
// On failure the temporary is removed and errno tells why (-1).
int rtCommitBeside(RtBeside* beside);
// Removes the temporary; errno stays as it was.
void rtRollbackBeside(RtBeside* beside);
// rtCommitBeside for a temporary the caller has flushed already.
int rtCommitFlushedBeside(RtBeside* beside);

// ---- Runtime: the state file's numbered copies ------------------------------

// Whether the file at path could be replaced by a file renamed over it,
// asked without trying: 0 when it could (or is not there), else -1 and
// errno: EROFS on a read-only mount, EACCES where the directory takes no
// rename, EPERM for an immutable or append-only file or one in a sticky
// directory that is another's.
int rtCouldReplace(const char* path);
// Makes the copy at from the copy at to without copying its bytes: a hard
// link of it renamed over to, so that to is whole at every moment and from
// stays until it is replaced in turn: RT_MOVED; RT_MOVE_NOTHING when
// nothing is at from; RT_MOVE_BY_COPY when it is to be copied instead (from
// a link or read-only, to no regular file, or a file system without
// links); -1 and errno (EACCES when to is there and read-only, which
// nothing replaces).
constexpr int RT_MOVED = 0;
constexpr int RT_MOVE_NOTHING = 1;
constexpr int RT_MOVE_BY_COPY = 2;
int rtMoveCopy(const char* from, const char* to);
// Makes to a hard link of the regular file at from, in the same way,
// replacing a copy that is there (not a read-only one: EACCES). 0, or -1
// and errno, as linkat gives it where the file system has no links.
int rtLinkCopy(const char* from, const char* to);

// ---- Runtime: one run at a time ----------------------------------------------

// The lock of a program directory, one whatever spelling or alias reaches
// it (a link, a bind mount, another case of its name on FAT through FUSE);
// needs no file in the directory. An empty path names the current
// directory. The handle, not yet taken, or -1 and errno.
int rtOpenDirectoryLock(const char* path);
// Takes the lock, waiting while another process holds it: 0 as soon as it
// is free; -1 and errno ETIMEDOUT once msec have passed first (EBUSY at
// once for 0), or another errno.
int rtTakeLock(int handle, unsigned msec);
// The process that holds the lock the handle waits for; -1 when that
// cannot be told.
long rtLockHolder(int handle);
// Releases the lock, if taken, and closes the handle.
void rtUnlockDirectory(int handle);

// ---- Runtime: what a path names ------------------------------------------------

constexpr int RT_KIND_NOTHING = 0;        // nothing there, or a directory on the way is missing
constexpr int RT_KIND_DANGLING_LINK = 1;  // a symbolic link that leads to nothing
constexpr int RT_KIND_DIRECTORY = 2;
constexpr int RT_KIND_REGULAR_FILE = 3;
constexpr int RT_KIND_OTHER = 4;          // a device, a FIFO, a socket
// What the path names, a link followed; -1 (errno set) when that cannot be
// told. A drive alone ("C:") names its directory, so a drive without one is
// nothing and one whose link leads nowhere is a dangling link. Opens and
// changes nothing.
int rtKindOf(const char* path);
// 1 when the path names a directory without entries (a mount point with
// nothing mounted), 0 when it has some, -1 (errno set) when it cannot be
// listed.
int rtIsEmptyDirectory(const char* path);

// ---- Runtime: the process ------------------------------------------------------

// Opens each of standard input, output and error that is closed on the null
// device, so that no file the program opens takes its place. Called before
// any other file is opened; -1 when the null device cannot be opened.
int rtOpenClosedStandardFiles();
// A write that cannot be done, to a pipe that nobody reads or past the
// file-size limit, fails with its reason instead of ending the process.
void rtFailWritesInsteadOfStopping();
// Between these two, SIGTERM, SIGINT, SIGHUP and SIGQUIT are held back,
// whichever thread they are sent to; one that came takes effect at the
// release. Holds nest.
void rtHoldStopSignals();
void rtReleaseStopSignals();

// ---- Runtime: buffered text input --------------------------------------------

// Reading in text mode: a CR directly before an LF is dropped, and a 0x1A
// that is the very last byte of the file is dropped. A UTF-8 byte-order
// mark at the very start is skipped.
struct RtTextFile;
RtTextFile* rtTextOpen(const char* path);
// Reads up to count - 1 characters, stopping after an LF, and terminates the
// buffer. Returns the number of characters stored, or -1 when nothing could
// be read (end of file or error), which leaves the buffer untouched.
int rtTextGets(char* buffer, int count, RtTextFile* file);
// Set once a read tried to go past the last character.
bool rtTextEof(const RtTextFile* file);
bool rtTextError(const RtTextFile* file);
void rtTextClose(RtTextFile* file);

// ---- Runtime: time -------------------------------------------------------------

// Seconds since 1 January 1970 UTC; the host clock unless a test fixed it.
std::int64_t rtTime();
void rtLocalTime(std::int64_t t, std::tm* out);
// The host's conversion of a local broken-down time; -1 when it fails.
std::int64_t rtMkTime(std::tm* tm);
std::size_t rtStrftime(char* buffer, std::size_t size, const char* format, const std::tm* tm);

// ---- Runtime: threads -------------------------------------------------------------

using ThreadEntry = void (*)(void*);
struct RtThread;
// Starts a thread that runs entry(arg) on a stack of at least stackSize
// bytes; 0 and *thread on success, else an errno value. Every thread
// started is joined once.
int rtBeginThread(ThreadEntry entry, void* arg, std::size_t stackSize, RtThread** thread);
// Waits until the thread has ended: what it wrote is then visible.
void rtJoinThread(RtThread* thread);
