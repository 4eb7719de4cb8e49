// Topic names, filters, ACL patterns, the tokeniser and UTF-8 validation on arbitrary bytes.
// Input layout: filter NUL topic NUL client-id NUL username (missing parts are empty).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvelane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> parts(4);
	size_t part = 0;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0 && part < 3) {
			part++;
		} else {
			parts[part].push_back(char(data[i]));
		}
	}
	const std::string &filter = parts[0], &topic = parts[1];
	const char *id = parts[2].empty() ? nullptr : parts[2].c_str();
	const char *user = parts[3].empty() ? nullptr : parts[3].c_str();
	bool result;

	std::vector<char> raw(data, data + size);
	corvelane_validate_utf8(raw.data(), int(size > 70000 ? 70000 : size));
	corvelane_pub_topic_check(topic.c_str());
	// Length-counted forms get exact-size heap copies so a read past the end is caught.
	std::vector<char> topic_exact(topic.begin(), topic.end()), filter_exact(filter.begin(), filter.end());
	corvelane_pub_topic_check2(topic_exact.data(), topic_exact.size());
	corvelane_sub_topic_check(filter.c_str());
	corvelane_sub_topic_check2(filter_exact.data(), filter_exact.size());
	corvelane_topic_matches_sub(filter.c_str(), topic.c_str(), &result);
	corvelane_topic_matches_sub2(filter_exact.data(), filter_exact.size(), topic_exact.data(), topic_exact.size(),
		&result);
	corvelane_topic_matches_sub_with_pattern(filter.c_str(), topic.c_str(), id, user, &result);
	corvelane_sub_matches_acl(filter.c_str(), topic.c_str(), &result);
	corvelane_sub_matches_acl_with_pattern(filter.c_str(), topic.c_str(), id, user, &result);

	char **tokens = nullptr;
	int count = 0;
	if (corvelane_sub_topic_tokenise(topic.c_str(), &tokens, &count) == 0) {
		corvelane_sub_topic_tokens_free(&tokens, count);
	}
	return 0;
}
