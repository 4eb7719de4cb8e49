/* The broker program: start-up in a fixed order, the main loop, and one shutdown sequence that every
 * exit after the configuration was read passes through. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "broker_internal.h"
#include "persist.h"

struct broker_state db;

static struct broker_config config;
/* Start-up reached the logging step: from there on the shutdown announces itself. A run that ends
 * earlier (configuration check, configuration error) prints only its own result. */
static bool logging_started = false;

int post_shutdown_cleanup(void)
{
	int rc = 0;
	struct corvelane *ctx, *ctx_tmp;

	/* Wills of every session, delayed ones included, go out before anything is torn down. */
	HASH_ITER(hh_id, db.contexts_by_id, ctx, ctx_tmp) {
		context__send_will(ctx);
	}
	will_delay__send_all();
	session_expiry__add_on_shutdown();

	db.shutdown = true;
	if(logging_started) {
		log__printf(nullptr, CORV_LOG_INFO, "corvelane version %s terminating", CORV_BROKER_VERSION);
	}

	broker_control__cleanup();
	/* Only a database that was opened and restored completely may be written back: a failed
	 * start (broken persistence file, busy port, test run) must not overwrite a good file. */
	if(db.db_open_ok && persist__backup(true)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: The final save of the persistence file failed; the state since the last save is lost.");
		rc = 1;
	}
	session_expiry__remove_all();
	listeners__stop();

	/* A live connection is in both tables; context__cleanup takes it out of both, so each record
	 * is freed exactly once. */
	HASH_ITER(hh_id, db.contexts_by_id, ctx, ctx_tmp) {
		ctx->is_persisted = false;
		context__cleanup(ctx, true);
	}
	HASH_ITER(hh_sock, db.contexts_by_sock, ctx, ctx_tmp) {
		ctx->is_persisted = false;
		context__cleanup(ctx, true);
	}
	bridge__db_cleanup();
	context__free_disused();
	keepalive__cleanup();
	corvelane_free(db.released_at_shutdown);
	db.released_at_shutdown = nullptr;

	db__close();
	plugin__unload_all();
	corvelane_security_cleanup(false);

	if(db.config && db.config->pid_file_path) {
		remove(db.config->pid_file_path);
	}
	mux__cleanup();
	log__close(db.config);
	config__cleanup(db.config);
	net__broker_cleanup();
	return rc;
}

/* Exits after the shutdown sequence. */
[[noreturn]] static void cleanup_exit(int status)
{
	int save_rc = post_shutdown_cleanup();
	exit(status ? status : save_rc);
}

static int check_uid(const char *text, const char *name)
{
	errno = 0;
	char *end = nullptr;
	long value = strtol(text, &end, 10);
	if(errno || end == text || *end != '\0') {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s not a valid ID '%s'", name, text);
		return -1;
	}
	if(value < 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s must not be negative", name);
		return -1;
	}
	if(value > INT_MAX) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s out of range '%s'", name, text);
		return -1;
	}
	return (int)value;
}

static void print_pwname(void)
{
	struct passwd *pw = getpwuid(geteuid());
	if(pw) {
		log__printf(nullptr, CORV_LOG_INFO, "Info: running corvelane as user: %s.", pw->pw_name);
	} else {
		log__printf(nullptr, CORV_LOG_INFO, "Info: running corvelane as user id: %i.", (int)geteuid());
	}
}

/* PGID then PUID from the environment. 0, or the exit status. */
static int drop_privileges_env(const char *pgid_text, const char *puid_text)
{
	int gid = -1;
	int uid = -1;
	if(pgid_text) {
		gid = check_uid(pgid_text, "PGID");
		if(gid == -1) {
			return 3;
		}
	}
	if(puid_text) {
		uid = check_uid(puid_text, "PUID");
		if(uid == -1) {
			return 3;
		}
	}
	if(uid > 0) {
		/* Supplementary groups are reset too, so no group of root survives; with only PUID given
		 * the group is the user's own. */
		struct passwd *pw = getpwuid((uid_t)uid);
		gid_t group = (gid > 0) ? (gid_t)gid : (pw ? pw->pw_gid : (gid_t)uid);
		int rc = pw ? initgroups(pw->pw_name, group) : setgroups(1, &group);
		if(rc == -1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error setting groups whilst dropping privileges: %s.", strerror(errno));
			return 14;
		}
		if(gid <= 0) {
			gid = (int)group;
		}
	} else if(gid > 0) {
		gid_t group = (gid_t)gid;
		if(setgroups(1, &group) == -1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error setting groups whilst dropping privileges: %s.", strerror(errno));
			return 14;
		}
	}
	if(gid > 0 && setgid((gid_t)gid) == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error setting gid whilst dropping privileges: %s.", strerror(errno));
		return 14;
	}
	if(uid > 0 && setuid((uid_t)uid) == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error setting uid whilst dropping privileges: %s.", strerror(errno));
		return 14;
	}
	return 0;
}

/* The configured user. 0, or the exit status. */
static int drop_privileges_user(const char *user)
{
	if(!user || !strcmp(user, "root")) {
		return 0;
	}
	struct passwd *pw = getpwnam(user);
	if(!pw) {
		if(strcmp(user, "corvelane") != 0) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to drop privileges to '%s' because this user does not exist.",
						user);
			return 3;
		}
		log__printf(nullptr, CORV_LOG_ERR,
					"Warning: Unable to drop privileges to '%s' because this user does not exist. Trying 'nobody' instead.",
					user);
		pw = getpwnam("nobody");
		if(!pw) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to drop privileges to 'nobody'.");
			return 14;
		}
	}
	if(initgroups(user, pw->pw_gid) == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error setting groups whilst dropping privileges: %s.", strerror(errno));
		return 14;
	}
	if(setgid(pw->pw_gid) == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error setting gid whilst dropping privileges: %s.", strerror(errno));
		return 14;
	}
	if(setuid(pw->pw_uid) == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error setting uid whilst dropping privileges: %s.", strerror(errno));
		return 14;
	}
	return 0;
}

static int drop_privileges(void)
{
	const char *snap = getenv("SNAP_NAME");
	if(snap && !strcmp(snap, "corvelane")) {
		return 0;
	}
	if(geteuid() != 0) {
		print_pwname();
		return 0;
	}
	const char *pgid = getenv("PGID");
	const char *puid = getenv("PUID");
	int rc = (pgid || puid) ? drop_privileges_env(pgid, puid) : drop_privileges_user(config.run_as_user);
	if(rc) {
		return rc;
	}
	print_pwname();
	if(geteuid() == 0 || getegid() == 0) {
		log__printf(nullptr, CORV_LOG_WARNING, "Warning: Corvelane should not be run as root/administrator.");
	}
	return 0;
}

static int apply_umask(void)
{
	const char *text = getenv("UMASK_SET");
	if(!text) {
		return 0;
	}
	errno = 0;
	char *end = nullptr;
	long value = strtol(text, &end, 8);
	if(errno || end == text || *end != '\0') {
		log__printf(nullptr, CORV_LOG_ERR, "Error: UMASK_SET environment variable not a valid octal number.");
		return 3;
	}
	if(value < 0 || value > 0777) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: UMASK_SET environment variable out of range.");
		return 3;
	}
	umask((mode_t)value);
	return 0;
}

/* Forks into the background; returns only in the child. */
static void daemonise(void)
{
	pid_t pid = fork();
	if(pid < 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error in fork: %s", strerror(errno));
		exit(1);
	}
	if(pid > 0) {
		exit(0);
	}
	if(setsid() < 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error in setsid: %s", strerror(errno));
		exit(1);
	}
	if(!freopen("/dev/null", "r", stdin)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error whilst daemonising (%s): %s", "stdin", strerror(errno));
		exit(1);
	}
	if(!freopen("/dev/null", "w", stdout)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error whilst daemonising (%s): %s", "stdout", strerror(errno));
		exit(1);
	}
	if(!freopen("/dev/null", "w", stderr)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error whilst daemonising (%s): %s", "stderr", strerror(errno));
		exit(1);
	}
}

static int write_pid_file(void)
{
	if(!config.pid_file_path) {
		return 0;
	}
	FILE *fp = corvelane_fopen(config.pid_file_path, "wt", false);
	if(!fp) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to write pid file.");
		return 14;
	}
	fprintf(fp, "%d", (int)getpid());
	fclose(fp);
	return 0;
}

int main(int argc, char *argv[])
{
	/* The control signals must not kill a broker that is still starting (their handlers come with
	 * signal__setup); termination signals keep their default until then. */
	signal(SIGHUP, SIG_IGN);
	signal(SIGUSR1, SIG_IGN);
	signal(SIGUSR2, SIG_IGN);
	signal(SIGRTMIN, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);

	corvelane_time_init();
	cJSON_Hooks hooks = {corvelane_malloc, corvelane_free};
	cJSON_InitHooks(&hooks);

	memset(&db, 0, sizeof(db));
	db.now_s = corvelane_time();
	db.now_real_s = time(nullptr);
	corvelane_broker_node_id_set(0);
	net__broker_init();

	db.config = &config;
	config__init(&config);
	int rc = config__parse_args(&config, argc, argv);
	if(rc == 13) {
		config__cleanup(&config);
		return 0;
	}
	if(rc) {
		cleanup_exit(rc);
	}

	if(config.test_configuration_only) {
		if(db.config_file) {
			log__printf(nullptr, CORV_LOG_INFO, "Configuration file is OK.");
			cleanup_exit(0);
		}
		log__printf(nullptr, CORV_LOG_ERR, "Please provide a configuration file to test.");
		cleanup_exit(3);
	}

	rc = keepalive__init();
	if(rc) {
		cleanup_exit(rc);
	}
	rc = drop_privileges();
	if(rc) {
		cleanup_exit(rc);
	}
	rc = apply_umask();
	if(rc) {
		cleanup_exit(rc);
	}
	if(config.run_as_daemon) {
		daemonise();
	}
	rc = write_pid_file();
	if(rc) {
		cleanup_exit(rc);
	}

	rc = db__open(&config);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Couldn't open database.");
		cleanup_exit(rc);
	}
	if(persist__check_location()) {
		cleanup_exit(1);
	}

	rc = log__init(&config);
	if(rc) {
		cleanup_exit(rc);
	}
	logging_started = true;
	log__printf(nullptr, CORV_LOG_INFO, "corvelane version %s starting", CORV_BROKER_VERSION);
	if(db.config_file) {
		log__printf(nullptr, CORV_LOG_INFO, "Config loaded from %s.", db.config_file);
	} else {
		log__printf(nullptr, CORV_LOG_INFO, "Using default config.");
	}
	log__printf(nullptr, CORV_LOG_INFO, "Bridge support available.");
	log__printf(nullptr, CORV_LOG_INFO, "Persistence support available.");
	log__printf(nullptr, CORV_LOG_INFO, "TLS support available.");
	log__printf(nullptr, CORV_LOG_INFO, "TLS-PSK support available.");
	log__printf(nullptr, CORV_LOG_INFO, "Websockets support available.");
	if(getenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS")) {
		log__printf(nullptr, CORV_LOG_NOTICE,
					"CORVELANE_UNSAFE_ALLOW_SYMLINKS is set, loading of sensitive files through symbolic links is allowed.");
	}

	rc = plugin__load_all();
	if(rc) {
		cleanup_exit(rc);
	}
	rc = corvelane_security_init(false);
	if(rc) {
		cleanup_exit(rc);
	}

	plugin_persist__handle_restore();
	session_expiry__check();
	retain__expire(&db.retains);
	db__msg_store_compact();
	sys_tree__init();

	rc = mux__init();
	if(rc) {
		cleanup_exit(rc);
	}
	rc = listeners__start();
	if(rc) {
		cleanup_exit(rc);
	}

	bridge__start_all();
	broker_control__init();
	g_run = 1;
	/* From here on the in-memory state is the broker's own and may be saved. */
	db.db_open_ok = true;
	signal__setup();
	log__printf(nullptr, CORV_LOG_INFO, "corvelane version %s running", CORV_BROKER_VERSION);

	rc = corvelane_main_loop(g_listensock, g_listensock_count);

	cleanup_exit(rc);
}
