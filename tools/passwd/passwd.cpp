/* corvelane_passwd: creates and edits the broker's password file ("username:hash" lines). Edits
 * go to an unlinked scratch file first and are copied back at the end; a backup of the original is
 * kept until that copy-back has succeeded. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "corvelane.h"
#include "get_password.h"

#ifndef CORV_PROJECT_URL
#define CORV_PROJECT_URL "https://corvelane.org/"
#endif

namespace {

constexpr int max_password_len = 65500;
constexpr size_t max_field = 65535;
constexpr size_t copy_block = 65500;

enum class op { update, create, remove, convert };

struct options {
	corvelane_pwhash_type hashtype = CORV_PW_SHA512_PBKDF2;
	int iterations = -1; /* -1: the hash's default */
	bool create = false;
	bool remove = false;
	bool batch = false;
	bool convert = false;
	const char *file = nullptr;
	const char *username = nullptr;
	const char *password = nullptr;
};

void print_usage(void)
{
	printf("corvelane_passwd is a tool for managing password files for corvelane.\n\n");
	printf("Usage: corvelane_passwd [-H argon2id | -H sha512-pbkdf2] [-I iterations] [-c | -D] passwordfile username\n");
	printf("       corvelane_passwd [-H argon2id | -H sha512-pbkdf2] [-I iterations] [-c] -b passwordfile username "
		   "password\n");
	printf("       corvelane_passwd -U passwordfile\n");
	printf(" -b : run in batch mode to allow passing passwords on the command line.\n");
	printf(" -c : create a new password file. This will overwrite existing files.\n");
	printf(" -D : delete the username rather than adding/updating its password.\n");
	printf(" -H : specify the hashing algorithm. Defaults to sha512-pbkdf2.\n");
	printf("      Corvelane 1.6 and earlier defaulted to sha512.\n");
	printf(" -I : The number of iterations to use if using sha512-pbkdf2.\n");
	printf(" -U : update a plain text password file to use hashed passwords.\n");
	printf("\nSee " CORV_PROJECT_URL " for more information.\n\n");
}

/* The backup of the file being edited, while it exists and may be dropped: it holds every hash,
 * so an interrupted run must not leave it behind. Written with the signals blocked. */
char backup_to_remove[PATH_MAX + 32];

void on_signal(int)
{
	get_password__reset_term();
	if(backup_to_remove[0]) {
		unlink(backup_to_remove);
	}
	_exit(1);
}

/* What ends a run: an interrupt, a kill, a closed terminal or a quit key all leave no backup. */
constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/* Holds those signals off while in scope: the handler then never sees a half-made state. */
class signals_held {
  public:
	signals_held()
	{
		sigset_t set;
		sigemptyset(&set);
		for(int signum : fatal_signals) {
			sigaddset(&set, signum);
		}
		sigprocmask(SIG_BLOCK, &set, &old_);
	}
	~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
	signals_held(const signals_held &) = delete;
	signals_held &operator=(const signals_held &) = delete;

  private:
	sigset_t old_;
};

void forget_backup(void)
{
	signals_held held;
	backup_to_remove[0] = '\0';
}

/* The encoded hash of a password into `encoded`. 0 or 1 (message printed). */
int hash_password(const char *password, corvelane_pwhash_type hashtype, int iterations, std::string &encoded_out)
{
	if(!password) {
		fprintf(stderr, "Error: Internal error, no password given.\n");
		return 1;
	}
	struct corvelane_pw *pw = nullptr;
	if(corvelane_pw_new(&pw, hashtype) != CORV_ERR_SUCCESS) {
		fprintf(stderr, "Error: Out of memory.\n");
		return 1;
	}
	if(hashtype == CORV_PW_SHA512_PBKDF2 && iterations > 0) {
		corvelane_pw_set_param(pw, CORV_PW_PARAM_ITERATIONS, iterations);
	}
	int rc = 0;
	const char *encoded = nullptr;
	if(corvelane_pw_hash_encoded(pw, password) != CORV_ERR_SUCCESS || !(encoded = corvelane_pw_get_encoded(pw))) {
		fprintf(stderr, "Error: Unable to hash password.\n");
		rc = 1;
	} else {
		encoded_out = encoded;
	}
	corvelane_pw_cleanup(pw);
	return rc;
}

/* Writes "username:encoded-hash\n". 0 or 1. */
int output_new_password(FILE *fptr, const char *username, const char *password, corvelane_pwhash_type hashtype,
						int iterations)
{
	std::string encoded;
	if(hash_password(password, hashtype, iterations, encoded)) {
		return 1;
	}
	if(fprintf(fptr, "%s:%s\n", username, encoded.c_str()) < 0) {
		fprintf(stderr, "Error: Unable to write password file: %s.\n", strerror(errno));
		return 1;
	}
	return 0;
}

bool has_control_char(const char *text)
{
	for(const unsigned char *p = (const unsigned char *)text; *p; p++) {
		if(iscntrl(*p)) {
			return true;
		}
	}
	return false;
}

/* Option and operand checks; 0 to go on, else the exit status (messages printed). */
int parse_args(int argc, char *argv[], options &o)
{
	int i = 1;
	for(; i < argc; i++) {
		const char *a = argv[i];
		if(!strcmp(a, "-H")) {
			if(i + 1 >= argc) {
				fprintf(stderr, "Error: -H argument given but not enough other arguments.\n");
				return 1;
			}
			const char *name = argv[++i];
			if(!strcmp(name, "argon2id")) {
				o.hashtype = CORV_PW_ARGON2ID;
			} else if(!strcmp(name, "sha512-pbkdf2")) {
				o.hashtype = CORV_PW_SHA512_PBKDF2;
			} else if(!strcmp(name, "sha512")) {
				o.hashtype = CORV_PW_SHA512;
			} else {
				fprintf(stderr, "Error: Unknown hash type '%s'\n", name);
				return 1;
			}
		} else if(!strcmp(a, "-I")) {
			if(i + 1 >= argc) {
				fprintf(stderr, "Error: -I argument given but not enough other arguments.\n");
				return 1;
			}
			char *end = nullptr;
			errno = 0;
			long v = strtol(argv[++i], &end, 10);
			if(errno || !end || *end != '\0' || v < 1 || v > INT_MAX) {
				fprintf(stderr, "Error: Number of iterations must be > 0.\n");
				return 1;
			}
			o.iterations = (int)v;
		} else if(!strcmp(a, "-c")) {
			o.create = true;
		} else if(!strcmp(a, "-D")) {
			o.remove = true;
		} else if(!strcmp(a, "-b")) {
			o.batch = true;
		} else if(!strcmp(a, "-U")) {
			o.convert = true;
		} else {
			break;
		}
	}
	if(o.create && o.remove) {
		fprintf(stderr, "Error: -c and -D cannot be used together.\n");
		return 1;
	}
	if(o.create && o.convert) {
		fprintf(stderr, "Error: -c and -U cannot be used together.\n");
		return 1;
	}
	if(o.remove && o.convert) {
		fprintf(stderr, "Error: -D and -U cannot be used together.\n");
		return 1;
	}
	if(o.batch && o.remove) {
		fprintf(stderr, "Error: -b and -D cannot be used together.\n");
		return 1;
	}

	int operands = argc - i;
	char **ops = argv + i;
	if(o.create && o.batch) {
		if(operands < 3) {
			fprintf(stderr, "Error: -c argument given but password file, username, or password missing.\n");
			return 1;
		}
	} else if(o.create) {
		if(operands < 2) {
			fprintf(stderr, "Error: -c argument given but password file or username missing.\n");
			return 1;
		}
	} else if(o.convert) {
		if(operands != 1) {
			fprintf(stderr, "Error: -U argument given but password file missing.\n");
			return 1;
		}
	} else if(o.remove) {
		if(operands < 2) {
			fprintf(stderr, "Error: -D argument given but password file or username missing.\n");
			return 1;
		}
	}
	int wanted = o.convert ? 1 : (o.batch ? 3 : 2);
	if(operands != wanted) {
		/* Also extra words after a complete set: better refused than silently ignored. */
		print_usage();
		return 1;
	}
	o.file = ops[0];
	if(!o.convert) {
		o.username = ops[1];
	}
	if(o.batch) {
		o.password = ops[2];
	}

	if(o.username) {
		/* The broker refuses an empty name, and reads " alice" as "alice": a second entry for her. */
		size_t len = strlen(o.username);
		if(len == 0 || strspn(o.username, " ") == len) {
			fprintf(stderr, "Error: Username must not be empty.\n");
			return 1;
		}
		if(o.username[0] == ' ' || o.username[len - 1] == ' ') {
			fprintf(stderr, "Error: Username must not begin or end with a blank.\n");
			return 1;
		}
		if(len > max_field) {
			fprintf(stderr, "Error: Username must be less than 65536 characters long.\n");
			return 1;
		}
		if(has_control_char(o.username)) {
			fprintf(stderr, "Error: Username must not contain control characters.\n");
			return 1;
		}
		if(o.username[0] == '#') {
			/* The broker reads such a line as a comment: the user would never exist. */
			fprintf(stderr, "Error: Username must not begin with '#'.\n");
			return 1;
		}
		if(strchr(o.username, ':')) {
			fprintf(stderr, "Error: Username must not contain the ':' character.\n");
			return 1;
		}
	}
	if(o.password && strlen(o.password) > max_field) {
		fprintf(stderr, "Error: Password must be less than 65536 characters long.\n");
		return 1;
	}
	return 0;
}

/* Asks for the password (interactive mode). 0 with it in buf, else the prompt's result. */
int prompt_password(char *buf)
{
	int rc = get_password("Password: ", "Reenter password: ", false, buf, max_password_len);
	if(rc == 2) {
		fprintf(stderr, "Error: Passwords do not match.\n");
	}
	return rc;
}

/* Puts `content` at `path` in one step: written to a private file beside it, then renamed over
 * it, so the old file stays whole until the new one is complete. 0 or 1. */
int replace_file(const options &o, const char *path, const std::string &content)
{
	std::string tmp = std::string(path) + ".new.XXXXXX";
	int fd;
	{
		signals_held held;
		mode_t old_mask = umask(077);
		fd = mkstemp(&tmp[0]);
		umask(old_mask);
		if(fd >= 0 && tmp.size() < sizeof(backup_to_remove)) {
			memcpy(backup_to_remove, tmp.c_str(), tmp.size() + 1); /* an interrupt removes it too */
		}
	}
	if(fd < 0) {
		fprintf(stderr, "Error: Unable to open file %s for writing. %s.\n", o.file, strerror(errno));
		return 1;
	}
	printf("Adding password for user %s\n", o.username);
	bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size() && fsync(fd) == 0;
	int err = errno;
	if(close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if(ok && rename(tmp.c_str(), path) != 0) {
		ok = false;
		err = errno;
	}
	if(!ok) {
		unlink(tmp.c_str());
	}
	forget_backup();
	if(!ok) {
		fprintf(stderr, "Error: Unable to write password file: %s.\n", strerror(err));
		return 1;
	}
	return 0;
}

int create_file(const options &o, const char *path)
{
	char *buf = nullptr;
	const char *password = o.password;
	if(!o.batch) {
		buf = (char *)calloc(1, max_password_len);
		if(!buf) {
			fprintf(stderr, "Error: Out of memory.\n");
			return 1;
		}
		int rc = prompt_password(buf);
		if(rc) {
			free(buf);
			return rc;
		}
		password = buf;
	}
	/* Hashing comes first: a hash that cannot be made leaves any existing file as it was. */
	std::string encoded;
	int rc = hash_password(password, o.hashtype, o.iterations, encoded);
	if(rc == 0 && !strcmp(o.file, "-")) {
		if(printf("%s:%s\n", o.username, encoded.c_str()) < 0) {
			fprintf(stderr, "Error: Unable to write password file: %s.\n", strerror(errno));
			rc = 1;
		}
	} else if(rc == 0) {
		rc = replace_file(o, path, std::string(o.username) + ":" + encoded + "\n");
	}
	OPENSSL_cleanse(&encoded[0], encoded.size());
	if(buf) {
		OPENSSL_cleanse(buf, max_password_len);
		free(buf);
	}
	return rc;
}

/* Copies everything from `from` (at its current position) to `to`. 0 or -1. */
int copy_stream(FILE *from, FILE *to)
{
	char *block = (char *)malloc(copy_block);
	if(!block) {
		return -1;
	}
	int rc = 0;
	size_t n;
	while((n = fread(block, 1, copy_block, from)) > 0) {
		if(fwrite(block, 1, n, to) != n) {
			rc = -1;
			break;
		}
	}
	if(ferror(from)) {
		rc = -1;
	}
	free(block);
	if(rc == 0 && fflush(to) != 0) {
		rc = -1;
	}
	return rc;
}

FILE *open_scratch(void)
{
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	unsigned char random_bytes[23];
	if(corvelane_getrandom(random_bytes, (int)sizeof(random_bytes)) != CORV_ERR_SUCCESS) {
		errno = EIO;
		return nullptr;
	}
	char name[64] = "/tmp/";
	size_t pos = strlen(name);
	for(unsigned char b : random_bytes) {
		name[pos++] = alphabet[b % 62];
	}
	memcpy(name + pos, "-XXXXXX", 8);
	mode_t old_mask = umask(077);
	int fd = mkstemp(name);
	umask(old_mask);
	if(fd < 0) {
		return nullptr;
	}
	unlink(name); /* nobody else can reach it; gone when closed */
	FILE *fptr = fdopen(fd, "w+");
	if(!fptr) {
		int err = errno;
		close(fd);
		errno = err;
	}
	return fptr;
}

/* Writes a line copied unchanged, with its newline even when the file's last line had none. */
int copy_line(FILE *to, const std::string &line)
{
	if(fputs(line.c_str(), to) < 0) {
		return 1;
	}
	if((line.empty() || line.back() != '\n') && fputc('\n', to) == EOF) {
		return 1;
	}
	return 0;
}

/* True when the field is an encoded hash of a kind the broker knows (it decodes as one). */
bool is_hash(const char *field)
{
	if(field[0] != '$') {
		return false;
	}
	struct corvelane_pw *pw = nullptr;
	if(corvelane_pw_new(&pw, CORV_PW_DEFAULT) != CORV_ERR_SUCCESS) {
		return false;
	}
	int rc = corvelane_pw_decode(pw, field);
	corvelane_pw_cleanup(pw);
	return rc == CORV_ERR_SUCCESS || rc == CORV_ERR_NOT_SUPPORTED;
}

/* The pass over the original file into the scratch file. 0 or the failure's exit status. */
int rewrite(const options &o, op operation, FILE *in, FILE *out, const char *password)
{
	int buflen = 1024;
	char *buf = (char *)corvelane_malloc((size_t)buflen);
	if(!buf) {
		fprintf(stderr, "Error: Out of memory.\n");
		return 1;
	}
	int rc = 0;
	int line_no = 0;
	bool found = false;
	while(rc == 0 && corvelane_fgets(&buf, &buflen, in)) {
		line_no++;
		std::string original(buf);
		if(buf[0] == '#') {
			/* A comment, as the broker reads it: kept as it is. */
			rc = copy_line(out, original);
			continue;
		}
		char *colon = strchr(buf, ':');
		char *username = nullptr;
		char *pwfield = nullptr;
		bool cut = false;
		if(colon) {
			*colon = '\0';
			username = corvelane_trimblanks(buf);
			pwfield = colon + 1;
			char *third = strchr(pwfield, ':');
			if(third) {
				*third = '\0'; /* the broker ignores the rest too */
				cut = true;
			}
			pwfield = corvelane_trimblanks(pwfield);
		}
		if(!username || !pwfield || username[0] == '\0' || pwfield[0] == '\0') {
			fprintf(stderr, "Error: Corrupt password file at line %d.\n", line_no);
			rc = 1;
			break;
		}
		switch(operation) {
			case op::remove:
				if(!strcmp(username, o.username)) {
					found = true;
				} else {
					rc = copy_line(out, original);
				}
				break;
			case op::update:
				if(!found && !strcmp(username, o.username)) {
					found = true;
					rc = output_new_password(out, username, password, o.hashtype, o.iterations);
				} else {
					rc = copy_line(out, original);
				}
				break;
			case op::convert:
				if(is_hash(pwfield)) {
					/* Hashing a hash would lock the user out; a second run changes nothing. */
					fprintf(stderr, "Warning: Password of user %s at line %d is already hashed, left unchanged.\n",
							username, line_no);
					rc = copy_line(out, original);
					break;
				}
				if(cut) {
					fprintf(stderr,
							"Warning: Line %d holds more than one ':'; the password of user %s ends at the second "
							"one.\n",
							line_no, username);
				}
				/* -I is for new passwords; converted ones take the default iterations. */
				rc = output_new_password(out, username, pwfield, o.hashtype, -1);
				break;
			case op::create: break;
		}
		OPENSSL_cleanse(&original[0], original.size());
	}
	OPENSSL_cleanse(buf, (size_t)buflen);
	corvelane_free(buf);
	if(rc == 0 && ferror(in)) {
		fprintf(stderr, "Error reading password file: %s\n", strerror(errno));
		rc = 1;
	}
	if(rc) {
		return rc;
	}
	if(operation == op::remove && !found) {
		fprintf(stderr, "Warning: User %s not found in password file.\n", o.username);
		return 1;
	}
	if(operation == op::update) {
		if(found) {
			printf("Updating password for user %s\n", o.username);
		} else {
			rc = output_new_password(out, o.username, password, o.hashtype, o.iterations);
			if(rc == 0) {
				printf("Adding password for user %s\n", o.username);
			}
		}
	}
	return rc;
}

int edit_file(const options &o, const char *path)
{
	op operation = o.remove ? op::remove : (o.convert ? op::convert : op::update);
	FILE *orig = corvelane_fopen(path, "r+t", true);
	if(!orig) {
		fprintf(stderr, "Error: Unable to open password file %s. %s.\n", o.file, strerror(errno));
		return 1;
	}

	std::string backup = std::string(path) + ".backup.XXXXXX";
	int bfd;
	{
		signals_held held;
		mode_t old_mask = umask(077);
		bfd = mkstemp(&backup[0]);
		umask(old_mask);
		if(bfd >= 0 && backup.size() < sizeof(backup_to_remove)) {
			memcpy(backup_to_remove, backup.c_str(), backup.size() + 1);
		}
	}
	FILE *bfile = bfd >= 0 ? fdopen(bfd, "w") : nullptr;
	if(!bfile) {
		if(bfd >= 0) {
			close(bfd);
			unlink(backup.c_str());
			forget_backup();
		}
		fprintf(stderr, "Error creating backup password file \"%s\", not continuing.\n", backup.c_str());
		fclose(orig);
		return 1;
	}
	int copied = copy_stream(orig, bfile);
	if(fclose(bfile) != 0) {
		copied = -1;
	}
	if(copied != 0) {
		fprintf(stderr, "Error copying data to backup password file \"%s\", not continuing.\n", backup.c_str());
		unlink(backup.c_str());
		forget_backup();
		fclose(orig);
		return 1;
	}
	rewind(orig);

	FILE *scratch = open_scratch();
	if(!scratch) {
		fprintf(stderr, "Error: Unable to open temporary file. %s.\n", strerror(errno));
		unlink(backup.c_str());
		forget_backup();
		fclose(orig);
		return 1;
	}

	char *pwbuf = nullptr;
	const char *password = o.password;
	int rc = 0;
	if(operation == op::update && !o.batch) {
		pwbuf = (char *)calloc(1, max_password_len);
		if(!pwbuf) {
			fprintf(stderr, "Error: Out of memory.\n");
			rc = 1;
		} else {
			rc = prompt_password(pwbuf);
			password = pwbuf;
		}
	}
	if(rc == 0) {
		rc = rewrite(o, operation, orig, scratch, password);
	}
	if(pwbuf) {
		OPENSSL_cleanse(pwbuf, max_password_len);
		free(pwbuf);
	}
	if(rc) {
		fclose(scratch);
		fclose(orig);
		unlink(backup.c_str());
		forget_backup();
		return rc;
	}

	/* Only now is the original touched. From here on the copy-back is not interrupted: a signal
	 * waits until the file is whole again and the backup's fate is decided. */
	signals_held held;
	bool ok = fflush(scratch) == 0;
	rewind(scratch);
	rewind(orig);
	ok = ok && ftruncate(fileno(orig), 0) == 0;
	ok = ok && copy_stream(scratch, orig) == 0;
	ok = ok && fsync(fileno(orig)) == 0;
	fclose(scratch);
	if(fclose(orig) != 0) {
		ok = false;
	}
	if(!ok) {
		fprintf(stderr, "Error occurred updating password file.\n");
		fprintf(stderr, "Password file may be corrupt, check the backup file: %s.\n", backup.c_str());
		backup_to_remove[0] = '\0'; /* kept: it is the only intact copy */
		return 1;
	}
	unlink(backup.c_str());
	backup_to_remove[0] = '\0';
	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	for(int signum : fatal_signals) {
		signal(signum, on_signal);
	}
	OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
						nullptr);

	if(argc == 1) {
		print_usage();
		return 1;
	}
	options o;
	int rc = parse_args(argc, argv, o);
	if(rc) {
		return rc;
	}

	std::string path = o.file;
	if(!(o.create && !strcmp(o.file, "-"))) {
		/* Resolving the path would follow a link at its end, which the broker refuses to read. */
		struct stat st;
		if(!getenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS") && lstat(o.file, &st) == 0 && S_ISLNK(st.st_mode)) {
			fprintf(stderr,
					"Error: %s is a symbolic link, not continuing (set CORVELANE_UNSAFE_ALLOW_SYMLINKS to allow it).\n",
					o.file);
			return 1;
		}
		char *resolved = realpath(o.file, nullptr);
		if(resolved) {
			path = resolved;
			free(resolved);
		} else if(errno != ENOENT) {
			fprintf(stderr, "Error reading password file: %s\n", strerror(errno));
			return 1;
		}
	}
	if(!(o.create && !strcmp(o.file, "-"))) {
		/* Creating removes what is at the path first: never a device, a pipe or a socket; and
		 * none of them is a password file to edit. */
		struct stat st;
		if(lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
			fprintf(stderr, "Error: %s is not a file.\n", o.file);
			return 1;
		}
	}
	if(o.create) {
		return create_file(o, path.c_str());
	}
	return edit_file(o, path.c_str());
}
