// SPDX-License-Identifier: MIT
// A file system of one file, "disk", kept in an image file beside a log of
// every write (offset and bytes) and every fsync that reaches it, in order. A
// loop device on "disk" turns the block writes and cache flushes of the file
// system on it into exactly these. Writing to "mark" puts a mark in the log.
//
//     block-recorder IMAGE LOG MOUNT_POINT
//
// Each log record is a kind byte ('W' write, 'F' fsync, 'M' mark), an offset
// and a length (little-endian 64 and 32 bits), and for a write its bytes.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The kind byte, the offset and the length.
enum { record_header_size = 1 + 8 + 4 };

static int image = -1;
static int log_file = -1;

static int append_record(char kind, uint64_t offset, char const *bytes, uint32_t length) {
    unsigned char header[record_header_size];
    header[0] = (unsigned char)kind;
    for (int at = 0; at < 8; ++at) {
        header[1 + at] = (unsigned char)(offset >> (8 * at));
    }
    for (int at = 0; at < 4; ++at) {
        header[9 + at] = (unsigned char)(length >> (8 * at));
    }
    // Each record goes in whole or the recording is worthless; one request is
    // served at a time, so nothing comes between its two parts.
    if (write(log_file, header, sizeof header) != (ssize_t)sizeof header) {
        return -EIO;
    }
    if (length > 0 && write(log_file, bytes, length) != (ssize_t)length) {
        return -EIO;
    }
    return 0;
}

static int recorder_getattr(char const *path, struct stat *status, struct fuse_file_info *file) {
    (void)file;
    memset(status, 0, sizeof *status);
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") == 0) {
        struct stat backing;
        if (fstat(image, &backing) != 0) {
            return -errno;
        }
        status->st_mode = S_IFREG | 0600;
        status->st_nlink = 1;
        status->st_size = backing.st_size;
        return 0;
    }
    if (strcmp(path, "/mark") == 0) {
        status->st_mode = S_IFREG | 0200;
        status->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

static int recorder_open(char const *path, struct fuse_file_info *file) {
    if (strcmp(path, "/disk") != 0 && strcmp(path, "/mark") != 0) {
        return -ENOENT;
    }
    // Every write reaches this process as it is made, none held in a cache.
    file->direct_io = 1;
    file->keep_cache = 0;
    return 0;
}

static int recorder_read(char const *path, char *buffer, size_t size, off_t offset,
                         struct fuse_file_info *file) {
    (void)file;
    if (strcmp(path, "/disk") != 0) {
        return -EINVAL;
    }
    ssize_t const got = pread(image, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int recorder_write(char const *path, char const *buffer, size_t size, off_t offset,
                          struct fuse_file_info *file) {
    (void)file;
    if (strcmp(path, "/mark") == 0) {
        int const failed = append_record('M', 0, NULL, 0);
        return failed != 0 ? failed : (int)size;
    }
    if (pwrite(image, buffer, size, offset) != (ssize_t)size) {
        return -EIO;
    }
    int const failed = append_record('W', (uint64_t)offset, buffer, (uint32_t)size);
    return failed != 0 ? failed : (int)size;
}

static int recorder_fsync(char const *path, int data_only, struct fuse_file_info *file) {
    (void)data_only;
    (void)file;
    if (strcmp(path, "/disk") != 0) {
        return 0;
    }
    return append_record('F', 0, NULL, 0);
}

static int recorder_truncate(char const *path, off_t size, struct fuse_file_info *file) {
    (void)path;
    (void)size;
    (void)file;
    return 0;
}

static int recorder_readdir(char const *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                            struct fuse_file_info *file, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)file;
    (void)flags;
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, "disk", NULL, 0, 0);
    fill(buffer, "mark", NULL, 0, 0);
    return 0;
}

static void *recorder_init(struct fuse_conn_info *connection, struct fuse_config *config) {
    // Writes straight through, each one seen, in the order they are made.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    return NULL;
}

static struct fuse_operations const operations = {
    .getattr = recorder_getattr,
    .open = recorder_open,
    .read = recorder_read,
    .write = recorder_write,
    .fsync = recorder_fsync,
    .truncate = recorder_truncate,
    .readdir = recorder_readdir,
    .init = recorder_init,
};

int main(int argc, char *argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: block-recorder IMAGE LOG MOUNT_POINT\n");
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    log_file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (image < 0 || log_file < 0) {
        perror("block-recorder: opening image or log");
        return 1;
    }
    // Foreground and single-threaded: the log is in the order the kernel
    // hands the requests over.
    char *fuse_arguments[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[3], NULL};
    return fuse_main(6, fuse_arguments, &operations, NULL);
}
