/* The main loop: the multiplexer's wait-and-dispatch step and every periodic task that has no other
 * caller, until a termination signal clears g_run. Signal flags raised by the handlers are served
 * here, outside signal context. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include "bridge.h"
#include "broker_internal.h"
#include "security_default.h"

int g_run = 0;

/* Monotonic millisecond by which a timer module asked for the periodic work to run again. */
static int64_t next_event_ms = 0;

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void loop__update_next_event(time_t ms)
{
	if(ms < 0) {
		ms = 0;
	}
	int64_t due = now_ms() + (int64_t)ms;
	if(next_event_ms == 0 || due < next_event_ms) {
		next_event_ms = due;
	}
}

static void reload_config(void)
{
	log__printf(nullptr, CORV_LOG_INFO, "Reloading config.");
	if(config__reload(db.config) == CORV_ERR_SUCCESS) {
		/* Logging may have changed: reopen it (this also rotates the log file). */
		log__close(db.config);
		log__init(db.config);
		listeners__reload_all_certificates();
		corvelane_security_cleanup(true);
		if(corvelane_security_init(true) != CORV_ERR_SUCCESS) {
			/* Each file that failed has logged its name and refuses what it could not read. */
			log__printf(nullptr, CORV_LOG_ERR, "Error: Security files reloaded with errors; see the lines above.");
		}
		plugin__handle_reload();
		/* Clients admitted under the old files are judged again under the new ones. */
		corvelane_security_apply_default();
	} else {
		log__reopen();
	}
}

/* SIGRTMIN: a short report of the broker's state in the log. */
static void state_report(void)
{
	log__printf(nullptr, CORV_LOG_INFO,
				"State report: %u connections by id, %u sockets, %d stored messages (%llu bytes), "
				"%d subscriptions, %d shared subscriptions, %d retained messages, %d listen sockets.",
				HASH_CNT(hh_id, db.contexts_by_id), HASH_CNT(hh_sock, db.contexts_by_sock), db.msg_store_count,
				(unsigned long long)db.msg_store_bytes, db.subscription_count, db.shared_subscription_count,
				db.retained_count, g_listensock_count);
}

/* Writes what standard output takes without waiting; the count of bytes written. A reader that
 * stopped reading must never stall the broker, so the rest is dropped. */
static size_t write_without_blocking(int fd, const char *text, size_t len)
{
	int flags = fcntl(fd, F_GETFL);
	bool was_blocking = flags != -1 && !(flags & O_NONBLOCK);
	if(was_blocking) {
		fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	}
	size_t done = 0;
	while(done < len) {
		ssize_t n = write(fd, text + done, len - done);
		if(n > 0) {
			done += (size_t)n;
		} else if(n == -1 && errno == EINTR) {
			continue;
		} else {
			break;
		}
	}
	if(was_blocking) {
		fcntl(fd, F_SETFL, flags);
	}
	return done;
}

/* SIGUSR2: the subscription trees on standard output. */
static void tree_print(void)
{
	char *text = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&text, &len);
	if(!out) {
		log__printf(nullptr, CORV_LOG_WARNING, "Warning: Unable to print the subscription tree: out of memory.");
		return;
	}
	fprintf(out, "Subscriptions:\n");
	if(db.normal_subs) {
		sub__tree_fprint(out, db.normal_subs, 0);
	}
	if(db.shared_subs) {
		fprintf(out, "Shared subscriptions:\n");
		sub__tree_fprint(out, db.shared_subs, 0);
	}
	fprintf(out, "Retained messages: %d\n", db.retained_count);
	bool complete = fclose(out) == 0;
	if(text) {
		fflush(stdout); /* keep the order of anything already buffered */
		size_t written = write_without_blocking(STDOUT_FILENO, text, len);
		if(written < len) {
			log__printf(nullptr, CORV_LOG_WARNING,
						"Warning: Subscription tree print cut short: standard output took %zu of %zu bytes "
						"without waiting.", written, len);
		} else if(!complete) {
			log__printf(nullptr, CORV_LOG_WARNING, "Warning: Subscription tree print incomplete: out of memory.");
		}
	}
	free(text);
}

static void handle_signal_flags(void)
{
	if(flag_reload) {
		flag_reload = 0;
		reload_config();
	}
	if(flag_db_backup) {
		flag_db_backup = 0;
		if(db.db_open_ok) {
			persist__backup(false);
		}
	}
	if(flag_tree_print) {
		flag_tree_print = 0;
		tree_print();
	}
	if(flag_state_report) {
		flag_state_report = 0;
		state_report();
	}
}

/* The running persistence save: after autosave_interval seconds, or with autosave_on_changes once
 * that many changes to persistent state have accumulated. */
static void autosave(void)
{
	static time_t last_backup = 0;
	struct broker_config *config = db.config;
	if(!config || !config->persistence || !db.db_open_ok || config->autosave_interval <= 0) {
		return;
	}
	if(last_backup == 0) {
		last_backup = db.now_s;
	}
	bool due;
	if(config->autosave_on_changes) {
		due = db.persistence_changes >= config->autosave_interval;
	} else {
		due = db.now_s - last_backup >= config->autosave_interval;
	}
	if(due) {
		persist__backup(false);
		db.persistence_changes = 0;
		last_backup = db.now_s;
	}
}

int corvelane_main_loop(struct listener_socket *listensock, int listensock_count)
{
	(void)listensock;
	(void)listensock_count;

	while(g_run) {
		context__free_disused();
		keepalive__check();
		mux__handle();
		/* Before the disused records are freed: a bridge must see that its record was retired. */
		bridge__check();
		context__free_disused();

		/* Periodic work. The timer modules ask for their next run through loop__update_next_event;
		 * running each pass is cheap because every check looks only at the head of its list. */
		next_event_ms = 0;
		password_file__next_pass();
		context__check_connect_deadline();
		session_expiry__check();
		will_delay__check();
		sys_tree__update(false);
		plugin__handle_tick();
		retain__expiry_check();
		plugin__process_publish_queue();
		autosave();
		handle_signal_flags();
	}
	return CORV_ERR_SUCCESS;
}
