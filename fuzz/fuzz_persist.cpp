// The persistence file reader on arbitrary bytes: the input is written where the broker keeps its
// file and restored the way start-up restores it (stores, sessions, subscriptions, retained
// messages, session expiry); whatever the restore built, complete or not, is then freed, so the
// sanitizers see every leak and every dangling pointer a broken file could leave behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "broker_internal.h"
#include "persist.h"
#include "session_expiry.h"

// The broker's global state lives in main.cpp, which is not part of corvelane_core.
__attribute__((weak)) struct broker_state db;

namespace {

std::string g_dir, g_file;
struct broker_config g_config; // kept alive: the logger points into it

void remove_files()
{
	unlink(g_file.c_str());
	rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/corv-fuzz-persist-XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("mkdtemp");
		abort();
	}
	g_dir = tmpl;
	g_file = g_dir + "/fuzz.db";
	atexit(remove_files);
	config__init(&g_config);
	g_config.persistence = true;
	g_config.persistence_location = corvelane_strdup(g_dir.c_str());
	corvelane_free(g_config.persistence_file);
	g_config.persistence_file = corvelane_strdup("fuzz.db");
	// The restore's error lines are expected by the thousand; keep them off the terminal unless
	// CORV_FUZZ_LOG is set.
	if (!getenv("CORV_FUZZ_LOG")) {
		g_config.log_dest = CORV_LOG_DEST_NONE;
	}
	log__init(&g_config);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1000000) {
		return 0;
	}
	FILE *f = fopen(g_file.c_str(), "wb");
	if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
		abort();
	}

	db = broker_state{};
	db.config = &g_config;
	db.now_real_s = time(nullptr);
	db.now_s = 1000;
	db__open(&g_config);
	// A restored session that is already due goes at the first expiry check, as at start-up.
	session_expiry__check();
	context__free_disused();

	struct corvelane *ctx, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, ctx, tmp) {
		context__cleanup(ctx, true);
	}
	db__close();
	db = broker_state{};
	return 0;
}
