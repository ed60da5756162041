// The libarchive functions zelc calls (OVA and bundle reading), forwarded to
// libarchive opened on first use (library.h). Without the library there is
// no archive handle and every call fails with ARCHIVE_FATAL.
#include <archive.h>
#include <archive_entry.h>

#include "server/cmd/operator/ondemand/library.h"

// Binds the shared forwarding macro to Archive(), so an entry gives only the return type, name,
// parameters, the same parameters as call arguments in the same order, and the result when the
// function cannot be reached.
#define ZELC_ARCHIVE(ret, name, params, args, fail) ZELC_ONDEMAND(Archive, ret, name, params, args, fail)

// The last argument follows the return type. ARCHIVE_FATAL is negative, so a loop around
// archive_read_data has to stop below zero as well as at the 0 that marks the end of the data. The
// entry getters can only give 0 or null, which is no error code; the failure shows earlier, when
// archive_read_new gives null.
ZELC_ARCHIVE(struct archive*, archive_read_new, (void), (), nullptr)
ZELC_ARCHIVE(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
ZELC_ARCHIVE(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
ZELC_ARCHIVE(int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
ZELC_ARCHIVE(int, archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block), ARCHIVE_FATAL)
ZELC_ARCHIVE(int, archive_read_open_filename, (struct archive * a, const char* name, size_t block), (a, name, block),
             ARCHIVE_FATAL)
ZELC_ARCHIVE(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry),
             ARCHIVE_FATAL)
ZELC_ARCHIVE(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL)
ZELC_ARCHIVE(const char*, archive_error_string, (struct archive * a), (a), "libarchive could not be loaded")
ZELC_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
ZELC_ARCHIVE(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
ZELC_ARCHIVE(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
ZELC_ARCHIVE(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
ZELC_ARCHIVE(const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
