// The broker's configuration file parser on arbitrary text: the input is written to a file, read
// the way -c reads it (with the finishing rules), then read again as a reload, and freed. An
// include_dir line is pointed at a fixed directory of this harness, so the input cannot make the
// parser wander over the real file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker_internal.h"

// The broker's global state lives in main.cpp, which is not part of corvelane_core.
__attribute__((weak)) struct broker_state db;

namespace {

std::string g_dir, g_conf;
struct broker_config g_log_config; // kept alive: the logger points into it

bool write_file(const std::string &path, const void *data, size_t size)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f) {
		return false;
	}
	bool ok = fwrite(data, 1, size, f) == size;
	return fclose(f) == 0 && ok;
}

// Points every include_dir line at the harness's own directory; everything else stays as it is.
std::string confine_include_dirs(const uint8_t *data, size_t size)
{
	std::string in(reinterpret_cast<const char *>(data), size), out;
	size_t pos = 0;
	while (pos < in.size()) {
		size_t end = in.find('\n', pos);
		std::string line = in.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
		size_t start = line.find_first_not_of(" \t");
		if (start != std::string::npos && line.compare(start, 11, "include_dir") == 0) {
			line = "include_dir " + g_dir + "/inc";
		}
		out += line;
		if (end == std::string::npos) {
			break;
		}
		out += '\n';
		pos = end + 1;
	}
	return out;
}

void remove_files()
{
	unlink(g_conf.c_str());
	unlink((g_dir + "/inc/a.conf").c_str());
	unlink((g_dir + "/inc/b.conf").c_str());
	rmdir((g_dir + "/inc").c_str());
	rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/corv-fuzz-config-XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("mkdtemp");
		abort();
	}
	g_dir = tmpl;
	g_conf = g_dir + "/fuzz.conf";
	std::string inc = g_dir + "/inc";
	static const char included[] = "max_keepalive 120\nlistener 18830 127.0.0.1\nallow_anonymous true\n";
	if (mkdir(inc.c_str(), 0700) != 0 || !write_file(inc + "/a.conf", included, sizeof(included) - 1) ||
		!write_file(inc + "/b.conf", "# only a comment\n", 17)) {
		perror("fuzz config setup");
		abort();
	}
	atexit(remove_files);
	// The parser's error lines are expected by the thousand; keep them off the terminal unless
	// CORV_FUZZ_LOG is set (handy when writing seeds).
	config__init(&g_log_config);
	if (!getenv("CORV_FUZZ_LOG")) {
		g_log_config.log_dest = CORV_LOG_DEST_NONE;
	}
	log__init(&g_log_config);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 100000) {
		return 0;
	}
	std::string text = confine_include_dirs(data, size);
	if (!write_file(g_conf, text.data(), text.size())) {
		abort();
	}

	struct broker_config config;
	config__init(&config);
	db.config = &config;
	char prog[] = "corvelane", opt[] = "-c";
	std::string path = g_conf;
	char *argv[] = {prog, opt, path.data(), nullptr};
	if (config__parse_args(&config, 3, argv) == CORV_ERR_SUCCESS) {
		config__reload(&config);
	}
	config__cleanup(&config);
	db.config = nullptr;
	corvelane_free(db.config_file); // normally freed with the running configuration; be sure
	db.config_file = nullptr;
	return 0;
}
