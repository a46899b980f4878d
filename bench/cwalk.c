/* The floor for the walk of /AUTOSICO: one thread, the kernel's directory
 * entries read 64 KiB at a time (getdents64), a directory known by the
 * entry's type, one fstatat for every other entry. It counts what the walk
 * counts (every entry, "." and ".." included) and adds the sizes of the
 * regular files modulo 2^32, and prints both as the state file stores them.
 *
 *   cwalk DIR
 *
 * Built by bench/sico_bench.sh; Linux only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static uint32_t count, total;

static int dots(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

static void walk(int fd) {
    char *buf = malloc(65536);
    if (!buf) {
        perror("cwalk");
        exit(1);
    }
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, 65536)) > 0) {
        for (long off = 0; off < n;) {
            struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + off);
            off += d->d_reclen;
            ++count;
            struct stat st;
            int dir = d->d_type == DT_DIR;
            if (d->d_type != DT_DIR) {
                if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode)) total += (uint32_t)st.st_size;
                dir = S_ISDIR(st.st_mode);
            }
            if (!dir || dots(d->d_name)) continue;
            int sub = openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                walk(sub);
                close(sub);
            }
        }
    }
    free(buf);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: cwalk DIR\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    walk(fd);
    printf("%d %d\n", (int32_t)count, (int32_t)total);
    return 0;
}
