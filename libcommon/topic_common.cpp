// Topic name and filter validation, topic/filter matching (with %c/%u ACL patterns), ACL coverage of
// subscription filters, and splitting a topic into its levels.
// The checks and matchers are on the PUBLISH path for every ACL and bridge topic: they allocate
// nothing and walk each string once.
#include <cstring>

#include "corvelane.h"

namespace
{

// An MQTT string carries a 16-bit length, and deep topics are a cheap way to burden the trees.
constexpr size_t max_topic_len = 65535;
constexpr size_t max_topic_separators = 200;

struct span_t {
	const char *p;
	size_t len;
};

bool is_wildcard(char c)
{
	return c == '+' || c == '#';
}

int pub_topic_check_n(const char *str, size_t len)
{
	size_t separators = 0;
	for (size_t i = 0; i < len; i++) {
		if (is_wildcard(str[i])) {
			return CORV_ERR_INVAL;
		}
		if (str[i] == '/') {
			separators++;
		}
	}
	if (len > max_topic_len || separators > max_topic_separators) {
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

int sub_topic_check_n(const char *str, size_t len)
{
	size_t separators = 0;
	for (size_t i = 0; i < len; i++) {
		char c = str[i];
		bool at_level_start = (i == 0 || str[i - 1] == '/');
		if (c == '+') {
			if (!at_level_start || (i + 1 < len && str[i + 1] != '/')) {
				return CORV_ERR_INVAL;
			}
		} else if (c == '#') {
			if (!at_level_start || i + 1 != len) {
				return CORV_ERR_INVAL;
			}
		} else if (c == '/') {
			separators++;
		}
	}
	if (len > max_topic_len || separators > max_topic_separators) {
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

// Rest of a topic after the filter is done with: any wildcard in it makes the topic invalid.
int scan_topic_rest(const char *topic, size_t pos, size_t len)
{
	for (; pos < len; pos++) {
		if (is_wildcard(topic[pos])) {
			return CORV_ERR_INVAL;
		}
	}
	return CORV_ERR_SUCCESS;
}

// Rest of a filter after a mismatch: only a "#" that is not the last byte is reported.
int scan_filter_rest(const char *sub, size_t pos, size_t len)
{
	for (; pos < len; pos++) {
		if (sub[pos] == '#' && pos + 1 < len) {
			return CORV_ERR_INVAL;
		}
	}
	return CORV_ERR_SUCCESS;
}

// The filter level at `pos` is exactly "%c" or "%u": returns the value it stands for (may be NULL).
bool pattern_level(const char *sub, size_t pos, size_t len, const char *clientid, const char *username,
                   const char **value)
{
	if (sub[pos] != '%' || (pos > 0 && sub[pos - 1] != '/') || pos + 1 >= len) {
		return false;
	}
	if (pos + 2 < len && sub[pos + 2] != '/') {
		return false;
	}
	if (sub[pos + 1] == 'c') {
		*value = clientid;
		return true;
	}
	if (sub[pos + 1] == 'u') {
		*value = username;
		return true;
	}
	return false;
}

// True when the remainder of the filter from `pos` is exactly "/#": it also matches zero levels.
bool rest_is_slash_hash(const char *sub, size_t pos, size_t len)
{
	return len - pos == 2 && sub[pos] == '/' && sub[pos + 1] == '#';
}

int topic_matches_sub(span_t sub, span_t topic, const char *clientid, const char *username, bool use_pattern,
                      bool *result)
{
	if (result == nullptr) {
		return CORV_ERR_INVAL;
	}
	*result = false;
	if (sub.p == nullptr || topic.p == nullptr || sub.len == 0 || topic.len == 0) {
		return CORV_ERR_INVAL;
	}
	// "$" topics are reserved: they only match filters that also begin with "$".
	if ((sub.p[0] == '$') != (topic.p[0] == '$')) {
		return CORV_ERR_SUCCESS;
	}
	if (is_wildcard(topic.p[0])) {
		return CORV_ERR_INVAL;
	}

	const char *s = sub.p;
	const char *t = topic.p;
	size_t spos = 0;
	size_t tpos = 0;

	// Called whenever the filter is used up: a match only when the topic is used up too.
	auto filter_done = [&]() -> int {
		if (tpos == topic.len) {
			*result = true;
			return CORV_ERR_SUCCESS;
		}
		return scan_topic_rest(t, tpos, topic.len);
	};

	while (spos < sub.len) {
		if (tpos == topic.len && rest_is_slash_hash(s, spos, sub.len)) {
			*result = true;
			return CORV_ERR_SUCCESS;
		}
		char c = s[spos];
		const char *value = nullptr;
		if (c == '+') {
			if ((spos > 0 && s[spos - 1] != '/') || (spos + 1 < sub.len && s[spos + 1] != '/')) {
				return CORV_ERR_INVAL;
			}
			while (tpos < topic.len && t[tpos] != '/') {
				if (is_wildcard(t[tpos])) {
					return CORV_ERR_INVAL;
				}
				tpos++;
			}
			spos++;
			if (spos == sub.len) {
				return filter_done();
			}
			continue;
		}
		if (c == '#') {
			if ((spos > 0 && s[spos - 1] != '/') || spos + 1 != sub.len) {
				return CORV_ERR_INVAL;
			}
			int rc = scan_topic_rest(t, tpos, topic.len);
			if (rc == CORV_ERR_SUCCESS) {
				*result = true;
			}
			return rc;
		}
		if (use_pattern && pattern_level(s, spos, sub.len, clientid, username, &value)) {
			if (value == nullptr || value[0] == '\0') {
				return CORV_ERR_SUCCESS;
			}
			for (size_t i = 0; value[i] != '\0'; i++) {
				if (tpos == topic.len || t[tpos] == '/' || t[tpos] != value[i]) {
					return CORV_ERR_SUCCESS;
				}
				if (is_wildcard(t[tpos])) {
					return CORV_ERR_INVAL;
				}
				tpos++;
			}
			spos += 2;
			if (spos == sub.len) {
				return filter_done();
			}
			continue;
		}
		if (tpos < topic.len && is_wildcard(t[tpos])) {
			return CORV_ERR_INVAL;
		}
		if (tpos == topic.len || c != t[tpos]) {
			return scan_filter_rest(s, spos, sub.len);
		}
		spos++;
		tpos++;
		if (spos == sub.len) {
			return filter_done();
		}
	}
	return CORV_ERR_SUCCESS;
}

// Does the ACL filter grant everything the subscription filter can receive?
int sub_matches_acl(const char *acl, const char *sub, const char *clientid, const char *username,
                    bool use_pattern, bool *result)
{
	if (result == nullptr) {
		return CORV_ERR_INVAL;
	}
	*result = false;
	if (acl == nullptr || sub == nullptr || acl[0] == '\0' || sub[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	if ((acl[0] == '$') != (sub[0] == '$')) {
		return CORV_ERR_SUCCESS;
	}
	size_t acllen = strlen(acl);
	size_t sublen = strlen(sub);
	size_t apos = 0;
	size_t spos = 0;

	auto acl_done = [&]() -> int {
		*result = (spos == sublen);
		return CORV_ERR_SUCCESS;
	};

	while (apos < acllen) {
		if (spos == sublen && rest_is_slash_hash(acl, apos, acllen)) {
			*result = true;
			return CORV_ERR_SUCCESS;
		}
		char c = acl[apos];
		const char *value = nullptr;
		if (c == '+') {
			if ((apos > 0 && acl[apos - 1] != '/') || (apos + 1 < acllen && acl[apos + 1] != '/')) {
				return CORV_ERR_INVAL;
			}
			// "+" covers one level, literal or "+", but never a "#" (which may span many levels).
			while (spos < sublen && sub[spos] != '/') {
				if (sub[spos] == '#') {
					return CORV_ERR_SUCCESS;
				}
				spos++;
			}
			apos++;
			if (apos == acllen) {
				return acl_done();
			}
			continue;
		}
		if (c == '#') {
			if ((apos > 0 && acl[apos - 1] != '/') || apos + 1 != acllen) {
				return CORV_ERR_INVAL;
			}
			*result = true;
			return CORV_ERR_SUCCESS;
		}
		if (use_pattern && pattern_level(acl, apos, acllen, clientid, username, &value)) {
			// A wildcard as the id or username must not widen the grant.
			if (value == nullptr || value[0] == '\0' || strcmp(value, "#") == 0 || strcmp(value, "+") == 0 ||
			    strcmp(value, "/") == 0) {
				return CORV_ERR_SUCCESS;
			}
			for (size_t i = 0; value[i] != '\0'; i++) {
				if (spos == sublen || sub[spos] == '/' || sub[spos] != value[i]) {
					return CORV_ERR_SUCCESS;
				}
				spos++;
			}
			apos += 2;
			if (apos == acllen) {
				return acl_done();
			}
			continue;
		}
		// A literal ACL byte covers only the same byte; a wildcard in the subscription never equals it.
		if (spos == sublen || c != sub[spos]) {
			return CORV_ERR_SUCCESS;
		}
		apos++;
		spos++;
		if (apos == acllen) {
			return acl_done();
		}
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

extern "C" {

int corvelane_pub_topic_check(const char *str)
{
	if (str == nullptr || str[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	return pub_topic_check_n(str, strlen(str));
}

int corvelane_pub_topic_check2(const char *str, size_t len)
{
	if (str == nullptr || len == 0 || len > max_topic_len) {
		return CORV_ERR_INVAL;
	}
	return pub_topic_check_n(str, len);
}

int corvelane_sub_topic_check(const char *str)
{
	if (str == nullptr || str[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	return sub_topic_check_n(str, strlen(str));
}

int corvelane_sub_topic_check2(const char *str, size_t len)
{
	if (str == nullptr || len == 0 || len > max_topic_len) {
		return CORV_ERR_INVAL;
	}
	return sub_topic_check_n(str, len);
}

int corvelane_topic_matches_sub(const char *sub, const char *topic, bool *result)
{
	span_t s{sub, sub ? strlen(sub) : 0};
	span_t t{topic, topic ? strlen(topic) : 0};
	return topic_matches_sub(s, t, nullptr, nullptr, false, result);
}

int corvelane_topic_matches_sub_with_pattern(const char *sub, const char *topic, const char *clientid,
                                             const char *username, bool *result)
{
	span_t s{sub, sub ? strlen(sub) : 0};
	span_t t{topic, topic ? strlen(topic) : 0};
	return topic_matches_sub(s, t, clientid, username, true, result);
}

int corvelane_topic_matches_sub2(const char *sub, size_t sublen, const char *topic, size_t topiclen,
                                 bool *result)
{
	return topic_matches_sub(span_t{sub, sublen}, span_t{topic, topiclen}, nullptr, nullptr, false, result);
}

int corvelane_sub_matches_acl(const char *acl, const char *sub, bool *result)
{
	return sub_matches_acl(acl, sub, nullptr, nullptr, false, result);
}

int corvelane_sub_matches_acl_with_pattern(const char *acl, const char *sub, const char *clientid,
                                           const char *username, bool *result)
{
	return sub_matches_acl(acl, sub, clientid, username, true, result);
}

int corvelane_sub_topic_tokenise(const char *subtopic, char ***topics, int *count)
{
	if (subtopic == nullptr || topics == nullptr || count == nullptr) {
		return CORV_ERR_INVAL;
	}
	size_t levels = 1;
	for (const char *p = subtopic; *p; p++) {
		if (*p == '/') {
			levels++;
		}
	}
	if (levels > INT32_MAX) {
		return CORV_ERR_INVAL;
	}
	char **array = static_cast<char **>(corvelane_calloc(levels, sizeof(char *)));
	if (array == nullptr) {
		*topics = nullptr;
		return CORV_ERR_NOMEM;
	}
	const char *start = subtopic;
	for (size_t i = 0; i < levels; i++) {
		const char *end = strchr(start, '/');
		size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
		if (len > 0) {
			array[i] = corvelane_strndup(start, len);
			if (array[i] == nullptr) {
				for (size_t j = 0; j < i; j++) {
					corvelane_free(array[j]);
				}
				corvelane_free(array);
				*topics = nullptr;
				return CORV_ERR_NOMEM;
			}
		}
		start = end ? end + 1 : start + len;
	}
	*topics = array;
	*count = static_cast<int>(levels);
	return CORV_ERR_SUCCESS;
}

int corvelane_sub_topic_tokens_free(char ***topics, int count)
{
	if (topics == nullptr || *topics == nullptr || count <= 0) {
		return CORV_ERR_INVAL;
	}
	for (int i = 0; i < count; i++) {
		corvelane_free((*topics)[i]);
	}
	corvelane_free(*topics);
	*topics = nullptr;
	return CORV_ERR_SUCCESS;
}
}
