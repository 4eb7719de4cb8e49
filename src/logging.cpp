/* Broker logging: standard error (default), standard output, a file and syslog, filtered by
 * priority, with optional time stamps. Lines logged before log__init (and after log__close) go to
 * standard error unfiltered, so start-up errors are never lost. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "broker_internal.h"

namespace {

struct log_state {
	bool initialised = false;
	unsigned int dest = CORV_LOG_DEST_STDERR;
	unsigned int types = CORV_LOG_ERR | CORV_LOG_WARNING | CORV_LOG_NOTICE | CORV_LOG_INFO;
	bool timestamp = true;
	const char *timestamp_format = nullptr; /* points into the configuration */
	const char *file_path = nullptr;		/* points into the configuration */
	FILE *file = nullptr;
	bool syslog_open = false;
};

log_state g_log;

int syslog_priority(unsigned int priority)
{
	switch(priority) {
		case CORV_LOG_ERR:
			return LOG_ERR;
		case CORV_LOG_WARNING:
			return LOG_WARNING;
		case CORV_LOG_NOTICE:
			return LOG_NOTICE;
		case CORV_LOG_DEBUG:
		case CORV_LOG_WEBSOCKETS:
			return LOG_DEBUG;
		default:
			return LOG_INFO;
	}
}

int syslog_facility(int configured)
{
	static const int locals[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
								  LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
	if(configured >= 0 && configured <= 7) {
		return locals[configured];
	}
	return LOG_DAEMON;
}

void format_timestamp(char *buf, size_t len)
{
	time_t now = time(nullptr);
	if(g_log.timestamp_format) {
		struct tm tm_now;
		localtime_r(&now, &tm_now);
		if(strftime(buf, len, g_log.timestamp_format, &tm_now) == 0 && g_log.timestamp_format[0]) {
			/* Too long this time (say, a long month name after a reload): keep a stamp all the same. */
			snprintf(buf, len, "%lld", (long long)now);
		}
	} else {
		snprintf(buf, len, "%lld", (long long)now);
	}
}

void write_line(FILE *stream, const char *stamp, const char *line)
{
	if(stamp[0]) {
		fprintf(stream, "%s: %s\n", stamp, line);
	} else {
		fprintf(stream, "%s\n", line);
	}
	fflush(stream);
}

} // namespace

int log__init(struct broker_config *config)
{
	if(!config) {
		return CORV_ERR_INVAL;
	}
	g_log.dest = config->log_dest;
	g_log.types = config->log_type;
	g_log.timestamp = config->log_timestamp;
	g_log.timestamp_format = config->log_timestamp_format;
	g_log.file_path = config->log_file;
	if(config->verbose) {
		/* -v: everything, also to standard error */
		g_log.types = CORV_LOG_ALL;
		g_log.dest |= CORV_LOG_DEST_STDERR;
	}
	if(config->run_as_daemon) {
		/* The standard streams point at /dev/null now. */
		g_log.dest &= ~(unsigned int)(CORV_LOG_DEST_STDERR | CORV_LOG_DEST_STDOUT);
	}
	if(g_log.dest & CORV_LOG_DEST_SYSLOG) {
		openlog("corvelane", LOG_PID | LOG_NDELAY, syslog_facility(config->log_facility));
		g_log.syslog_open = true;
	}
	if(g_log.dest & CORV_LOG_DEST_FILE) {
		if(!g_log.file_path) {
			fprintf(stderr, "Error: log_dest file given without a file name.\n");
			return CORV_ERR_INVAL;
		}
		g_log.file = fopen(g_log.file_path, "at");
		if(!g_log.file) {
			fprintf(stderr, "Error: Unable to open log file %s for writing: %s.\n", g_log.file_path, strerror(errno));
			g_log.dest &= ~(unsigned int)CORV_LOG_DEST_FILE;
			if(g_log.syslog_open) {
				closelog();
				g_log.syslog_open = false;
			}
			return CORV_ERR_INVAL;
		}
		setvbuf(g_log.file, nullptr, _IOLBF, 0);
	}
	g_log.initialised = true;
	return CORV_ERR_SUCCESS;
}

int log__close(struct broker_config *config)
{
	(void)config;
	if(g_log.file) {
		fclose(g_log.file);
		g_log.file = nullptr;
	}
	if(g_log.syslog_open) {
		closelog();
		g_log.syslog_open = false;
	}
	g_log = log_state{};
	return CORV_ERR_SUCCESS;
}

void log__reopen(void)
{
	if(!g_log.initialised || !(g_log.dest & CORV_LOG_DEST_FILE) || !g_log.file_path) {
		return;
	}
	if(g_log.file) {
		fclose(g_log.file);
	}
	g_log.file = fopen(g_log.file_path, "at");
	if(g_log.file) {
		setvbuf(g_log.file, nullptr, _IOLBF, 0);
	} else {
		/* Keep running; report where it can still be seen. */
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to reopen log file %s: %s.", g_log.file_path, strerror(errno));
	}
}

int log__vprintf(unsigned int priority, const char *fmt, va_list va)
{
	char line[1000];
	char stamp[CORV_LOG_STAMP_MAX] = "";

	if(!g_log.initialised) {
		/* Before log__init: everything goes to standard error. */
		vsnprintf(line, sizeof(line), fmt, va);
		format_timestamp(stamp, sizeof(stamp));
		write_line(stderr, stamp, line);
		return CORV_ERR_SUCCESS;
	}
	if((g_log.types & priority) == 0 && priority != CORV_LOG_INTERNAL) {
		return CORV_ERR_SUCCESS;
	}
	vsnprintf(line, sizeof(line), fmt, va);
	if(g_log.timestamp) {
		format_timestamp(stamp, sizeof(stamp));
	}
	if(g_log.dest & CORV_LOG_DEST_STDOUT) {
		write_line(stdout, stamp, line);
	}
	if(g_log.dest & CORV_LOG_DEST_STDERR) {
		write_line(stderr, stamp, line);
	}
	if((g_log.dest & CORV_LOG_DEST_FILE) && g_log.file) {
		write_line(g_log.file, stamp, line);
	}
	if(g_log.syslog_open) {
		syslog(syslog_priority(priority), "%s", line);
	}
	return CORV_ERR_SUCCESS;
}

bool log__wants(unsigned int priority)
{
	return !g_log.initialised || (g_log.types & priority) != 0 || priority == CORV_LOG_INTERNAL;
}

int log__printf(struct corvelane *corv, unsigned int priority, const char *fmt, ...)
{
	(void)corv;
	/* A filtered line costs a test: the hot paths log debug lines per message. */
	if(g_log.initialised && (g_log.types & priority) == 0 && priority != CORV_LOG_INTERNAL) {
		return CORV_ERR_SUCCESS;
	}
	va_list va;
	va_start(va, fmt);
	int rc = log__vprintf(priority, fmt, va);
	va_end(va);
	return rc;
}
