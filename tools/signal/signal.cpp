/* corvelane_signal: sends a control signal to one broker process (-p) or to every process whose
 * program name is "corvelane" (-a). Uses only the C library. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace {

void print_usage(void)
{
	puts("corvelane_signal is a tool for sending control signals to corvelane.");
	puts("                 it is primarily useful on Windows.");
	puts("                 on other systems the `kill` tool can be used.\n");
	puts("Usage: corvelane_signal {-a | -p <pid>} <signal>");
	puts("       corvelane_signal --help\n");
	puts(" -a :  signal all processes that match the name 'corvelane'.");
	puts(" -p :  specify a process ID to signal\n");
	puts("<signal> may be one of:");
	puts(" config-reload : reload the configuration file, if in use.");
	puts(" log-rotate    : close and reopen the log file when logging to a file.");
	puts(" shutdown      : quit the broker.");
	puts(" tree-print    : (debug) print subscription and retain tree information");
	puts("                 to standard output.");
	puts(" xtreport      : (debug) write internal data to xtcorvelane.kcg.<pid>.<iter>");
	puts("                 (needs a broker built for profiling).");
	puts("\nSee " CORV_PROJECT_URL " for more information.");
}

/* A process id: decimal digits only, at least 1 and representable as pid_t. A larger value would
 * wrap in kill() to -1 (every process), a process group or an unrelated process. */
bool positive_decimal(const char *text, pid_t *value)
{
	if(!isdigit((unsigned char)text[0])) {
		return false;
	}
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(text, &end, 10);
	if(errno || *end != '\0' || v < 1 || (long long)(pid_t)v != v) {
		return false;
	}
	*value = (pid_t)v;
	return true;
}

/* Program name of a process: argv[0] after its last '/'. False when it cannot be read. */
bool process_name(const char *pid_text, char *name, size_t len)
{
	char path[300];
	snprintf(path, sizeof(path), "/proc/%s/cmdline", pid_text);
	FILE *fp = fopen(path, "rb");
	if(!fp) {
		return false;
	}
	char buf[256];
	size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
	fclose(fp);
	buf[n] = '\0'; /* argv[0] ends at the first NUL */
	const char *base = strrchr(buf, '/');
	base = base ? base + 1 : buf;
	snprintf(name, len, "%s", base);
	return true;
}

/* Signals every process named "corvelane"; false when a signal could not be sent. */
bool signal_all(int sig)
{
	DIR *dh = opendir("/proc");
	if(!dh) {
		fprintf(stderr, "Error reading /proc: %s.\n", strerror(errno));
		return false;
	}
	bool ok = true;
	struct dirent *de;
	while((de = readdir(dh)) != nullptr) {
		pid_t pid;
		if(!positive_decimal(de->d_name, &pid)) {
			continue;
		}
		char name[256];
		if(!process_name(de->d_name, name, sizeof(name))) {
			continue;
		}
		if(!strcmp(name, "corvelane")) {
			if(kill(pid, sig) != 0) {
				fprintf(stderr, "Unable to signal process %d: %s\n", (int)pid, strerror(errno));
				ok = false;
			}
		}
	}
	closedir(dh);
	return ok;
}

} // namespace

int main(int argc, char *argv[])
{
	if(argc < 2) {
		print_usage();
		return 1;
	}
	for(int i = 1; i < argc; i++) {
		if(!strcmp(argv[i], "--help")) {
			print_usage();
			return 1;
		}
	}

	bool all = false;
	pid_t pid = 0;
	int i = 1;
	for(; i < argc; i++) {
		if(!strcmp(argv[i], "-a")) {
			all = true;
			pid = 0;
		} else if(!strcmp(argv[i], "-p")) {
			if(i + 1 >= argc) {
				fprintf(stderr, "Error: -p argument given but process ID missing.\n");
				return 1;
			}
			i++;
			if(!positive_decimal(argv[i], &pid)) {
				fprintf(stderr, "Error: Process ID must be >0.\n");
				return 1;
			}
			all = false;
		} else {
			break;
		}
	}
	if(i < argc && !all && pid == 0) {
		fprintf(stderr, "Error: One of -a or -p must be used.\n");
		return 1;
	}
	if(i >= argc) {
		fprintf(stderr, "Error: No signal given.\n");
		return 1;
	}

	const char *word = argv[i];
	int sig;
	if(!strcmp(word, "config-reload") || !strcmp(word, "log-rotate")) {
		sig = SIGHUP;
	} else if(!strcmp(word, "shutdown")) {
		sig = SIGINT;
	} else if(!strcmp(word, "tree-print")) {
		sig = SIGUSR2;
	} else if(!strcmp(word, "xtreport")) {
		sig = SIGRTMIN;
	} else {
		fprintf(stderr, "Error: Unknown signal '%s'.\n", word);
		return 1;
	}

	if(all) {
		return signal_all(sig) ? 0 : 1;
	}
	if(kill(pid, sig) != 0) {
		/* A signal that did not arrive is a failure, not a success. */
		fprintf(stderr, "Error sending signal to process %d: %s\n", (int)pid, strerror(errno));
		return 1;
	}
	return 0;
}
