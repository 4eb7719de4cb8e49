/* Topic tokenising shared by the subscription and retained trees.
 *
 * The levels point into one private copy of the topic whose separators became NUL bytes; a topic
 * not beginning with '$' gets an empty first level (pointing at the copy's final NUL). The fan-out
 * uses `topic_tokens`, which keeps ordinary topics in inline buffers so that matching a message
 * allocates nothing. */
#ifndef CORVELANE_SUBS_TOKENS_H
#define CORVELANE_SUBS_TOKENS_H

#include <cstddef>
#include <cstring>

#include "corvelane.h"

class topic_tokens {
public:
	/* Pointer slots needed for `topic`: separators after the first character + 4. */
	static size_t level_slots(const char *topic)
	{
		size_t n = 4;
		for(const char *p = topic + 1; *p; p++) {
			if(*p == '/') {
				n++;
			}
		}
		return n;
	}

	/* Splits `topic` (length `len`) into `copy` (len + 1 bytes) and `levels` (level_slots entries).
	 * A "$share/name/filter" becomes the filter's levels with an empty first level; the name is
	 * checked and returned only when `sharename` is non-NULL. 0 or 2 (malformed shared filter). */
	static int split(const char *topic, size_t len, char *copy, char **levels, const char **sharename)
	{
		memcpy(copy, topic, len + 1);
		char *empty = copy + len;
		size_t n = 0;
		if(copy[0] != '$') {
			levels[n++] = empty;
		}
		levels[n++] = copy;
		for(size_t i = 0; i < len; i++) {
			if(copy[i] == '/') {
				copy[i] = '\0';
				levels[n++] = copy + i + 1;
			}
		}
		levels[n] = nullptr;
		if(!strcmp(levels[0], "$share")) {
			if(n <= 2 || (n == 3 && levels[2][0] == '\0')) {
				return CORV_ERR_PROTOCOL;
			}
			if(sharename) {
				if(levels[1][0] == '\0' || strpbrk(levels[1], "+#")) {
					return CORV_ERR_PROTOCOL;
				}
				*sharename = levels[1];
			}
			levels[0] = empty;
			for(size_t i = 1; i + 1 < n; i++) {
				levels[i] = levels[i + 1];
			}
			levels[n - 1] = nullptr;
		}
		return CORV_ERR_SUCCESS;
	}

	topic_tokens() = default;
	topic_tokens(const topic_tokens &) = delete;
	topic_tokens &operator=(const topic_tokens &) = delete;
	~topic_tokens()
	{
		if(copy_ != small_copy_) {
			corvelane_free(copy_);
		}
		if(levels_ != small_levels_) {
			corvelane_free(levels_);
		}
	}

	/* Tokenises without share-name checks. 0, 1 (no memory), 2, or 3 (NULL or empty topic). */
	int tokenise(const char *topic)
	{
		if(!topic || !topic[0]) {
			return CORV_ERR_INVAL;
		}
		size_t len = strlen(topic);
		size_t slots = level_slots(topic);
		if(len >= sizeof(small_copy_)) {
			copy_ = static_cast<char *>(corvelane_malloc(len + 1));
			if(!copy_) {
				copy_ = small_copy_;
				return CORV_ERR_NOMEM;
			}
		}
		if(slots > small_slots) {
			levels_ = static_cast<char **>(corvelane_calloc(slots, sizeof(char *)));
			if(!levels_) {
				levels_ = small_levels_;
				return CORV_ERR_NOMEM;
			}
		}
		return split(topic, len, copy_, levels_, nullptr);
	}

	char **levels() const { return levels_; }

private:
	static constexpr size_t small_slots = 36;
	char small_copy_[256];
	char *small_levels_[small_slots];
	char *copy_ = small_copy_;
	char **levels_ = small_levels_;
};

#endif
