/* Lists the configuration files of an include directory in a fixed order, so that every system
 * reads them the same way: case-insensitive, and where two names differ only in case the upper-case
 * form first. */
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "broker_internal.h"

/* qsort comparison over two `char *` elements. */
static int scmp_p(const void *p1, const void *p2)
{
	const unsigned char *s1 = *(const unsigned char *const *)p1;
	const unsigned char *s2 = *(const unsigned char *const *)p2;

	while(*s1 && *s2) {
		int diff = toupper(*s1) - toupper(*s2);
		if(diff != 0) {
			return diff;
		}
		if(*s1 != *s2) {
			/* Same letter, different case: as signed chars, so 'A' (65) sorts before 'a' (97). */
			return (signed char)*s1 - (signed char)*s2;
		}
		s1++;
		s2++;
	}
	if(*s1 == '\0') {
		return 0 - *s2;
	}
	return *s1;
}

static void free_paths(char **paths, int count)
{
	for(int i = 0; i < count; i++) {
		corvelane_free(paths[i]);
	}
	corvelane_free(paths);
}

int config__get_dir_files(const char *include_dir, char ***files, int *file_count)
{
	DIR *dh = opendir(include_dir);
	if(!dh) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to open include_dir '%s'.", include_dir);
		return 1;
	}

	char **paths = nullptr;
	int count = 0;
	size_t dir_len = strlen(include_dir);
	struct dirent *de;
	while((de = readdir(dh)) != nullptr) {
		size_t name_len = strlen(de->d_name);
		if(name_len < 6 || strcmp(&de->d_name[name_len - 5], ".conf") != 0) {
			continue;
		}
		char **grown = (char **)corvelane_realloc(paths, sizeof(char *) * (size_t)(count + 1));
		if(!grown) {
			free_paths(paths, count);
			closedir(dh);
			return 1;
		}
		paths = grown;
		size_t len = dir_len + name_len + 3;
		char *path = (char *)corvelane_malloc(len);
		if(!path) {
			free_paths(paths, count);
			closedir(dh);
			return 1;
		}
		snprintf(path, len, "%s/%s", include_dir, de->d_name);
		paths[count++] = path;
	}
	closedir(dh);

	if(count > 0) {
		qsort(paths, (size_t)count, sizeof(char *), scmp_p);
	}
	*files = paths;
	*file_count = count;
	return 0;
}
