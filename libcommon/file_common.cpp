// Opening files that may hold secrets, replacing files atomically, reading whole files and lines of
// any length, and blank trimming.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvelane.h"
#include "file_common.h"

// Opens, replaces and reads files for the rest of the program, and sends warnings through one
// replaceable output hook. Opens pass through corvelane_fopen, which picks a restricted or a plain
// open and then refuses anything but a regular file. corvelane_write_file builds on it, filling a
// temporary file beside the target and renaming it into place, and corvelane_read_file uses it to
// load a whole file. The line reader and the trimmer work on buffers the caller owns.
void (*libcommon_vprintf)(const char *fmt, va_list va) = nullptr;

void libcommon_printf(const char *fmt, ...)
{
	va_list va;
	va_start(va, fmt);
	if (libcommon_vprintf) {
		libcommon_vprintf(fmt, va);
	} else {
		vfprintf(stderr, fmt, va);
	}
	va_end(va);
}

namespace
{

// Secret files are created with 0600 whatever the caller's umask; the old mask comes back on every
// path out of the open.
class umask_guard
{
  public:
	explicit umask_guard(mode_t mask) : old_(umask(mask)) {}
	~umask_guard() { umask(old_); }
	// A copy would put the old mask back a second time, possibly after someone else had changed
	// it.
	umask_guard(const umask_guard &) = delete;
	umask_guard &operator=(const umask_guard &) = delete;

  private:
	mode_t old_;
};

// fopen()'s flags for a mode string ("r", "w", "a", each with an optional "+").
int plain_open_flags(const char *mode)
{
	int flags = 0;
	int access = O_RDONLY;
	bool plus = false;
	for (const char *m = mode; *m; m++) {
		switch (*m) {
		case '+':
			plus = true;
			break;
		case 'a':
			access = O_WRONLY;
			flags |= O_APPEND | O_CREAT;
			break;
		case 'w':
			access = O_WRONLY;
			flags |= O_CREAT | O_TRUNC;
			break;
		// Other letters, such as the "b" in "wb", change nothing; "r" keeps the read-only default.
		default:
			break;
		}
	}
	// A plus replaces the access mode but keeps the other flags: "w+" gives O_RDWR with O_CREAT
	// and O_TRUNC.
	return flags | (plus ? O_RDWR : access);
}

// Adds the restrictions for secret files to the plain flags. Setting the environment variable,
// even to an empty value, allows a symbolic link as the last path component. With "w" the open
// fails if the path exists, so a caller has to remove an old file first, as corvelane_write_file
// does.
int restricted_open_flags(const char *mode)
{
	int flags = plain_open_flags(mode);
	if (getenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS") == nullptr) {
		flags |= O_NOFOLLOW;
	}
	if (strchr(mode, 'w')) {
		// Exclusive: a pre-planted file or link at the path must not be written through.
		flags |= O_EXCL;
	}
	return flags;
}

// The open itself never blocks: a FIFO without a writer would otherwise hold the caller (the
// broker's start-up or reload) until someone writes to it. It is refused as not a file anyway.
int open_nonblocking(const char *path, int flags, mode_t mode)
{
	int fd = open(path, flags | O_NONBLOCK, mode);
	if (fd < 0) {
		return -1;
	}
	// The flag was wanted for the open alone; it is taken off again so later reads and writes
	// behave as on an ordinary descriptor.
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
		// close may change errno, and the caller should see why fcntl failed.
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

// Takes over fd in either case: on success the returned stream owns it, on failure it is closed
// here.
FILE *fdopen_or_close(int fd, const char *mode)
{
	FILE *fptr = fdopen(fd, mode);
	if (fptr == nullptr) {
		int saved = errno;
		close(fd);
		errno = saved;
	}
	return fptr;
}

FILE *restricted_fopen(const char *path, const char *mode)
{
	umask_guard guard(077);
	int fd = open_nonblocking(path, restricted_open_flags(mode), S_IRUSR | S_IWUSR);
	if (fd < 0) {
		return nullptr;
	}
	return fdopen_or_close(fd, mode);
}

FILE *plain_fopen(const char *path, const char *mode)
{
	// 0666 is the upper limit for a new file; the process umask narrows it, for example to 0644
	// with a mask of 022.
	int fd = open_nonblocking(path, plain_open_flags(mode), 0666);
	if (fd < 0) {
		return nullptr;
	}
	return fdopen_or_close(fd, mode);
}

// Warns about a loose mode or a foreign owner or group, but does not stop the file from being
// used. Any permission bit for others triggers the first warning: 0644 does, 0640 does not.
void warn_permissions(const char *path, const struct stat &st)
{
	if (st.st_mode & S_IRWXO) {
		libcommon_printf(
		    "Warning: File %s has world readable permissions. Future versions will refuse to load "
		    "this file.\nTo fix this, use `chmod 0700 %s`.\n",
		    path, path);
	}
	// Holds the strings that pw and later grp point to. The group lookup may reuse it because the
	// owner message has been printed by then.
	char buf[4096];
	if (st.st_uid != getuid()) {
		struct passwd pw;
		struct passwd *result = nullptr;
		if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr) {
			libcommon_printf(
			    "Warning: File %s owner is not %s. Future versions will refuse to load this file.\n"
			    "To fix this, use `chown %s %s`.\n",
			    path, result->pw_name, result->pw_name, path);
		}
	}
	if (st.st_gid != getgid()) {
		struct group grp;
		struct group *result = nullptr;
		if (getgrgid_r(getgid(), &grp, buf, sizeof(buf), &result) == 0 && result != nullptr) {
			libcommon_printf(
			    "Warning: File %s group is not %s. Future versions will refuse to load this file.\n"
			    "To fix this, use `chgrp %s %s`.\n",
			    path, result->gr_name, result->gr_name, path);
		}
	}
}

// Formats one failure message for the caller's log callback, keeping errno for the caller.
void report(void (*log_fn)(const char *msg), const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void report(void (*log_fn)(const char *msg), const char *fmt, ...)
{
	if (log_fn == nullptr) {
		return;
	}
	int saved = errno;
	// Longer messages are cut to 2047 characters by vsnprintf.
	char msg[2048];
	va_list va;
	va_start(va, fmt);
	vsnprintf(msg, sizeof(msg), fmt, va);
	va_end(va);
	log_fn(msg);
	errno = saved;
}

} // namespace

extern "C" {

FILE *corvelane_fopen(const char *path, const char *mode, bool restrict_read)
{
	if (path == nullptr || mode == nullptr) {
		return nullptr;
	}
	FILE *fptr = restrict_read ? restricted_fopen(path, mode) : plain_fopen(path, mode);
	if (fptr == nullptr) {
		return nullptr;
	}
	struct stat st;
	// The check uses the open descriptor rather than the path, so it describes the very file that
	// was opened even if the path is changed meanwhile.
	if (fstat(fileno(fptr), &st) < 0) {
		fclose(fptr);
		return nullptr;
	}
	if (restrict_read) {
		warn_permissions(path, st);
	}
	if (!S_ISREG(st.st_mode)) {
		libcommon_printf("Error: %s is not a file.\n", path);
		fclose(fptr);
		// Set after the message and fclose, either of which could overwrite errno.
		errno = EINVAL;
		return nullptr;
	}
	return fptr;
}

// Replaces target_path with what write_fn produces. A non-zero result from write_fn abandons the
// update. Failures before writing starts give CORV_ERR_INVAL, later ones CORV_ERR_ERRNO.
int corvelane_write_file(const char *target_path, bool restrict_read,
                         int (*write_fn)(FILE *fptr, void *user_data), void *user_data,
                         void (*log_fn)(const char *msg))
{
	if (target_path == nullptr || write_fn == nullptr) {
		return CORV_ERR_INVAL;
	}
	char tmp_path[1024];
	int n = snprintf(tmp_path, sizeof(tmp_path), "%s.new", target_path);
	// A cut-off name would point at some other file, so it is refused. With ".new" and the NUL,
	// target paths of up to 1019 characters fit.
	if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp_path)) {
		return CORV_ERR_INVAL;
	}

	// A leftover from an interrupted run would make the exclusive restricted open fail. Finding
	// nothing to remove is the normal case.
	if (remove(tmp_path) != 0 && errno != ENOENT) {
		report(log_fn, "unable to remove stale tmp file %s, error %s", tmp_path, strerror(errno));
		return CORV_ERR_INVAL;
	}
	FILE *fptr = corvelane_fopen(tmp_path, "wb", restrict_read);
	if (fptr == nullptr) {
		report(log_fn, "unable to open %s for writing, error %s", tmp_path, strerror(errno));
		return CORV_ERR_INVAL;
	}

	// Until the final rename the target is untouched; a failed write, flush or sync discards the
	// temporary file so no half-written state is left behind.
	auto discard = [&]() -> int {
		// fclose and remove may change errno, and the caller should see the error that caused the
		// failure.
		int saved = errno;
		fclose(fptr);
		remove(tmp_path);
		errno = saved;
		return CORV_ERR_ERRNO;
	};
	if (write_fn(fptr, user_data) != 0) {
		return discard();
	}
	if (fflush(fptr) != 0 && errno != EINTR) {
		report(log_fn, "unable to flush %s, error %s", tmp_path, strerror(errno));
		return discard();
	}
	// The data must reach the disk before the rename; otherwise a crash could leave the target
	// name on incomplete contents.
	if (fsync(fileno(fptr)) != 0 && errno != EINTR) {
		report(log_fn, "unable to sync %s to disk, error %s", tmp_path, strerror(errno));
		return discard();
	}
	if (fclose(fptr) != 0) {
		report(log_fn, "unable to close %s on disk, error %s", tmp_path, strerror(errno));
		return CORV_ERR_ERRNO;
	}
	// The temporary file sits in the target's directory, so the rename replaces the target in one
	// step: readers see the old file or the new one.
	if (rename(tmp_path, target_path) != 0) {
		report(log_fn, "unable to replace %s by tmp file  %s, error %s", target_path, tmp_path,
		       strerror(errno));
		return CORV_ERR_ERRNO;
	}
	return CORV_ERR_SUCCESS;
}

// Loads the whole file into a new buffer that the caller frees with corvelane_free. An empty file
// is a success with *buf left null, so callers must test the pointer as well as the result.
int corvelane_read_file(const char *file, bool restrict_read, char **buf, uint64_t *buflen)
{
	if (buf == nullptr) {
		return CORV_ERR_INVAL;
	}
	*buf = nullptr;
	if (buflen) {
		*buflen = 0;
	}
	FILE *fptr = corvelane_fopen(file, "rb", restrict_read);
	if (fptr == nullptr) {
		return CORV_ERR_ERRNO;
	}
	if (fseek(fptr, 0, SEEK_END) != 0) {
		fclose(fptr);
		return CORV_ERR_ERRNO;
	}
	long size = ftell(fptr);
	if (size < 0) {
		fclose(fptr);
		return CORV_ERR_ERRNO;
	}
	if (size == 0) {
		fclose(fptr);
		return CORV_ERR_SUCCESS;
	}
	if (fseek(fptr, 0, SEEK_SET) != 0) {
		fclose(fptr);
		return CORV_ERR_ERRNO;
	}
	// The extra zeroed byte ends the data with a NUL so it can be used as text; buflen does not
	// count it.
	auto *data = static_cast<char *>(corvelane_calloc(static_cast<size_t>(size) + 1, 1));
	if (data == nullptr) {
		fclose(fptr);
		return CORV_ERR_NOMEM;
	}
	if (fread(data, 1, static_cast<size_t>(size), fptr) != static_cast<size_t>(size)) {
		corvelane_free(data);
		fclose(fptr);
		return CORV_ERR_INVAL;
	}
	fclose(fptr);
	*buf = data;
	if (buflen) {
		*buflen = static_cast<uint64_t>(size);
	}
	return CORV_ERR_SUCCESS;
}

// Reads one line of any length, keeping its newline. The buffer must come from corvelane_malloc or
// its relatives, because it may be reallocated; *buf and *buflen are updated so the caller can
// pass them in again for the next line.
char *corvelane_fgets(char **buf, int *buflen, FILE *stream)
{
	if (buf == nullptr || *buf == nullptr || buflen == nullptr || stream == nullptr || *buflen <= 0) {
		return nullptr;
	}
	size_t offset = 0;
	while (true) {
		char *rc = fgets(*buf + offset, *buflen - static_cast<int>(offset), stream);
		if (rc == nullptr) {
			// A last line that exactly filled the buffer is still a line: deliver it, do not drop it.
			if (offset > 0 && feof(stream) && !ferror(stream)) {
				return *buf;
			}
			return nullptr;
		}
		if (feof(stream)) {
			return *buf;
		}
		// With a 10-byte buffer and a 15-character line, the first pass stores 9 characters and
		// finds no newline. The buffer grows to 1010 bytes and the next fgets continues at offset
		// 9, over the old NUL.
		size_t len = strlen(*buf);
		if (len == 0 || (*buf)[len - 1] == '\n') {
			return *buf;
		}
		// The text stops short of a full buffer without newline or end of file, which means the
		// line holds a NUL byte; it is refused.
		if (len < static_cast<size_t>(*buflen - 1)) {
			return nullptr;
		}
		// Keeps the growth by 1000 from overflowing the int length.
		if (*buflen > INT32_MAX - 1000) {
			return nullptr;
		}
		int newlen = *buflen + 1000;
		auto *newbuf = static_cast<char *>(corvelane_realloc(*buf, static_cast<size_t>(newlen)));
		if (newbuf == nullptr) {
			return nullptr;
		}
		*buf = newbuf;
		*buflen = newlen;
		offset = len;
	}
}

// Trims in place: "  a b \n" becomes "a b". The result may point past the start of str, so an
// allocated string must be freed through the original pointer.
char *corvelane_trimblanks(char *str)
{
	if (str == nullptr) {
		return nullptr;
	}
	while (isspace(static_cast<unsigned char>(*str))) {
		str++;
	}
	size_t len = strlen(str);
	while (len > 0 && isspace(static_cast<unsigned char>(str[len - 1]))) {
		str[--len] = '\0';
	}
	return str;
}
}
