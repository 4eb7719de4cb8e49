// Allocation wrappers: every deliverable allocates through these so memory can change hands freely.
#include <cstdlib>
#include <cstring>

#include "corvelane.h"

extern "C" {

void *corvelane_malloc(size_t size)
{
	return malloc(size);
}

void *corvelane_calloc(size_t nmemb, size_t size)
{
	size_t total;
	if (__builtin_mul_overflow(nmemb, size, &total)) {
		return nullptr;
	}
	return calloc(nmemb, size);
}

void *corvelane_realloc(void *ptr, size_t size)
{
	return realloc(ptr, size);
}

void corvelane_free(void *ptr)
{
	free(ptr);
}

char *corvelane_strdup(const char *s)
{
	return strdup(s);
}

char *corvelane_strndup(const char *s, size_t n)
{
	return strndup(s, n);
}

// Accounting is not kept: the limit is ignored and usage reads 0.
void corvelane_memory_set_limit(size_t)
{
}

unsigned long corvelane_memory_used(void)
{
	return 0;
}

unsigned long corvelane_max_memory_used(void)
{
	return 0;
}
}
