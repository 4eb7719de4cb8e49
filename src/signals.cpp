/* Signal handling: the handlers only raise flags (async-signal-safe); the main loop acts on them.
 * None of the handled signals may end the broker except SIGINT/SIGTERM, which stop it cleanly. */
#include <signal.h>
#include <string.h>

#include "broker_internal.h"

volatile int flag_reload = 0;
volatile int flag_tree_print = 0;
volatile int flag_db_backup = 0;
volatile int flag_state_report = 0;

static void handle_sigint(int signum)
{
	(void)signum;
	g_run = 0;
}

static void handle_sighup(int signum)
{
	(void)signum;
	flag_reload = 1;
}

static void handle_sigusr1(int signum)
{
	(void)signum;
	flag_db_backup = 1;
}

static void handle_sigusr2(int signum)
{
	(void)signum;
	flag_tree_print = 1;
}

static void handle_sigrtmin(int signum)
{
	(void)signum;
	flag_state_report = 1;
}

static void install(int signum, void (*handler)(int))
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	/* No SA_RESTART: a signal should cut the epoll wait short. */
	sigaction(signum, &sa, nullptr);
}

void signal__setup(void)
{
	install(SIGINT, handle_sigint);
	install(SIGTERM, handle_sigint);
	install(SIGHUP, handle_sighup);
	install(SIGUSR1, handle_sigusr1);
	install(SIGUSR2, handle_sigusr2);
	install(SIGRTMIN, handle_sigrtmin);
	signal(SIGPIPE, SIG_IGN);
}
