/* Password prompt of the admin tools: reads a password twice without terminal echo. */
#ifndef CORVELANE_GET_PASSWORD_H
#define CORVELANE_GET_PASSWORD_H

#include <stdbool.h>

/* Prompts (on standard error) with `prompt`, then `verify_prompt`, reading each answer from standard
 * input with echo switched off when it is a terminal. 0: the password is in `password` (at most
 * size - 1 bytes, NUL-terminated); 2: the two answers differ; 1: no password was obtained (end of
 * input, a read error, an answer too long for the buffer, or an empty answer). With
 * `empty_allowed` clear an empty answer is reported on standard error; with it set the caller
 * treats 1 as "no password" and says so itself. */
int get_password(const char *prompt, const char *verify_prompt, bool empty_allowed, char *password, int size);

/* Restores the terminal settings the prompt changed. Async-signal-safe, for signal handlers. */
void get_password__reset_term(void);

#endif
