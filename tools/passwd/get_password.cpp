/* Password prompt: the terminal's echo is off only while an answer is being typed, and the saved
 * settings stay available to the signal handlers so an interrupted prompt never leaves the
 * terminal mute. */
#include "get_password.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <new>

namespace {

struct termios saved_term;
volatile sig_atomic_t term_changed = 0;

void echo_off(void)
{
	if(!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_term) != 0) {
		return;
	}
	struct termios quiet = saved_term;
	quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHONL);
	quiet.c_lflag |= ICANON;
	if(tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
		term_changed = 1;
	}
}

/* One answer into buf. 0, or 1 (end of input, read error or too long). */
int read_answer(const char *prompt, char *buf, int size)
{
	fputs(prompt, stderr);
	fflush(stderr);
	echo_off();
	int rc = 0;
	int len = 0;
	bool overflow = false;
	for(;;) {
		char c;
		ssize_t n = read(STDIN_FILENO, &c, 1);
		if(n < 0 && errno == EINTR) {
			continue;
		}
		if(n <= 0) {
			rc = len > 0 ? 0 : 1; /* a last answer without newline still counts */
			break;
		}
		if(c == '\n') {
			break;
		}
		if(len < size - 1) {
			buf[len++] = c;
		} else {
			overflow = true;
		}
	}
	buf[len] = '\0';
	if(len > 0 && buf[len - 1] == '\r') {
		buf[--len] = '\0';
	}
	bool was_terminal = term_changed;
	get_password__reset_term();
	if(was_terminal) {
		fputc('\n', stderr); /* the newline the user typed was not echoed */
	}
	if(overflow) {
		fprintf(stderr, "Error: Password too long.\n");
		rc = 1;
	}
	if(rc) {
		OPENSSL_cleanse(buf, (size_t)size);
	}
	return rc;
}

} // namespace

void get_password__reset_term(void)
{
	if(term_changed) {
		tcsetattr(STDIN_FILENO, TCSANOW, &saved_term);
		term_changed = 0;
	}
}

int get_password(const char *prompt, const char *verify_prompt, bool empty_allowed, char *password, int size)
{
	if(!password || size < 2) {
		return 1;
	}
	if(read_answer(prompt ? prompt : "Password: ", password, size)) {
		return 1;
	}
	if(password[0] == '\0') {
		if(!empty_allowed) {
			fprintf(stderr, "Error: Empty password.\n");
		}
		return 1;
	}
	char *again = new(std::nothrow) char[(size_t)size];
	if(!again) {
		OPENSSL_cleanse(password, (size_t)size);
		return 1;
	}
	int rc = read_answer(verify_prompt ? verify_prompt : "Reenter password: ", again, size);
	if(rc == 0 && strcmp(password, again) != 0) {
		rc = 2;
	}
	OPENSSL_cleanse(again, (size_t)size);
	delete[] again;
	if(rc) {
		OPENSSL_cleanse(password, (size_t)size);
	}
	return rc;
}
