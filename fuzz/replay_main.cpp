// Replays fuzz inputs without libFuzzer: every file named on the command line (or found in a named
// directory) is passed once to the target. Used by CTest to re-check the committed corpora.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static int replay_file(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f) {
		perror(path.c_str());
		return 1;
	}
	std::vector<uint8_t> data;
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		data.insert(data.end(), buf, buf + n);
	}
	fclose(f);
	LLVMFuzzerTestOneInput(data.data(), data.size());
	return 0;
}

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize) {
		LLVMFuzzerInitialize(&argc, &argv);
	}
	int count = 0, failed = 0;
	for (int i = 1; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			perror(argv[i]);
			return 1;
		}
		if (S_ISDIR(st.st_mode)) {
			DIR *d = opendir(argv[i]);
			if (!d) {
				perror(argv[i]);
				return 1;
			}
			while (dirent *e = readdir(d)) {
				if (e->d_name[0] == '.') {
					continue;
				}
				failed |= replay_file(std::string(argv[i]) + "/" + e->d_name);
				count++;
			}
			closedir(d);
		} else {
			failed |= replay_file(argv[i]);
			count++;
		}
	}
	printf("replayed %d inputs\n", count);
	return failed;
}
