// Topic name/filter checks, topic matching (with %c/%u patterns), ACL coverage, tokenising.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvelane.h"

namespace
{

// Builds a topic made only of separators. Each level in it is empty, which is legal, so a refusal
// can only come from the number of separators.
std::string separators(size_t count)
{
	return std::string(count, '/');
}

TEST(TopicCheck, PubTopicNames)
{
	// Empty levels, a level holding a space and a lone "/" are all legal names. A wildcard
	// character is refused wherever it stands, even inside a level as in "pub+", since a message
	// is published to one concrete topic. A leading "$" is not this check's concern, so
	// "$SYS/broker" passes.
	const struct {
		const char *topic;
		int rc;
	} cases[] = {
	    {"pub/topic", 0},
	    {"pub//topic", 0},
	    {"pub/ /topic", 0},
	    {"/", 0},
	    {"$SYS/broker", 0},
	    {"+pub/topic", CORV_ERR_INVAL},
	    {"pub/topic/+", CORV_ERR_INVAL},
	    {"pub/topic/#", CORV_ERR_INVAL},
	    {"+/pub/topic", CORV_ERR_INVAL},
	    {"pub+", CORV_ERR_INVAL},
	    {"", CORV_ERR_INVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(corvelane_pub_topic_check(c.topic), c.rc) << c.topic;
		// Each row goes through both the NUL-terminated and the length-counted form, so the two
		// cannot drift apart unnoticed.
		EXPECT_EQ(corvelane_pub_topic_check2(c.topic, strlen(c.topic)), c.rc) << c.topic;
	}
	EXPECT_EQ(corvelane_pub_topic_check(nullptr), CORV_ERR_INVAL);
	// The length claims 3 bytes, so the null pointer has to be refused before anything is read
	// through it.
	EXPECT_EQ(corvelane_pub_topic_check2(nullptr, 3), CORV_ERR_INVAL);
}

TEST(TopicCheck, SubFilters)
{
	// "+" must fill a whole level but may appear in several, as in "+/+/+". "#" must also fill its
	// level and in addition be the last one: "sub//topic/#" passes, "sub/topic#" shares a level
	// with text, and "#/sub/topic" has levels after it.
	const struct {
		const char *filter;
		int rc;
	} cases[] = {
	    {"sub/+/topic", 0},
	    {"+/+/+", 0},
	    {"+", 0},
	    {"#", 0},
	    {"sub//topic/#", 0},
	    {"+/+/+/#", 0},
	    {"/+/", 0},
	    {"+sub/topic", CORV_ERR_INVAL},
	    {"sub+/topic", CORV_ERR_INVAL},
	    {"sub/+topic", CORV_ERR_INVAL},
	    {"sub/topic+", CORV_ERR_INVAL},
	    {"#sub/topic", CORV_ERR_INVAL},
	    {"sub#/topic", CORV_ERR_INVAL},
	    {"sub/#topic", CORV_ERR_INVAL},
	    {"sub/topic#", CORV_ERR_INVAL},
	    {"#/sub/topic", CORV_ERR_INVAL},
	    {"", CORV_ERR_INVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(corvelane_sub_topic_check(c.filter), c.rc) << c.filter;
		EXPECT_EQ(corvelane_sub_topic_check2(c.filter, strlen(c.filter)), c.rc) << c.filter;
	}
	EXPECT_EQ(corvelane_sub_topic_check(nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_check2(nullptr, 1), CORV_ERR_INVAL);
}

TEST(TopicCheck, LengthCountedFormsStopAtLength)
{
	// Only the counted bytes are looked at: a wildcard after them does not count.
	EXPECT_EQ(corvelane_pub_topic_check2("a/b/#", 3), 0);
	// Three bytes of "a/+x" are "a/+", where the wildcard fills its level. With the x counted the
	// filter would be refused.
	EXPECT_EQ(corvelane_sub_topic_check2("a/+x", 3), 0);
	EXPECT_EQ(corvelane_sub_topic_check2("a/#/b", 3), 0);
	// The same string as above with one more byte: three bytes give "a/#", where "#" comes last,
	// while four give "a/#/", where another level follows it.
	EXPECT_EQ(corvelane_sub_topic_check2("a/#/b", 4), CORV_ERR_INVAL);
	// A zero length counts as an empty topic, whatever the pointer refers to.
	EXPECT_EQ(corvelane_pub_topic_check2("abc", 0), CORV_ERR_INVAL);
}

TEST(TopicCheck, SeparatorLimit)
{
	// The limit is on separators, not levels: 200 of them, which make 201 empty levels, are
	// accepted and 201 are refused.
	const std::string ok = separators(200);
	const std::string too_many = separators(201);
	// The added "#" fills the last level, so both filters are well formed and the separator count
	// alone decides the result.
	const std::string ok_filter = separators(200) + "#";
	const std::string bad_filter = separators(201) + "#";
	EXPECT_EQ(corvelane_pub_topic_check(ok.c_str()), 0);
	EXPECT_EQ(corvelane_pub_topic_check(too_many.c_str()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_pub_topic_check2(ok.data(), ok.size()), 0);
	EXPECT_EQ(corvelane_pub_topic_check2(too_many.data(), too_many.size()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_check(ok_filter.c_str()), 0);
	EXPECT_EQ(corvelane_sub_topic_check(bad_filter.c_str()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_check2(ok_filter.data(), ok_filter.size()), 0);
	EXPECT_EQ(corvelane_sub_topic_check2(bad_filter.data(), bad_filter.size()), CORV_ERR_INVAL);
}

TEST(TopicCheck, LongerThanAnMqttStringIsRefused)
{
	// A topic must fit a 16-bit length prefix on the wire.
	const std::string max(65535, 'a');
	const std::string over(65536, 'a');
	EXPECT_EQ(corvelane_pub_topic_check(max.c_str()), 0);
	EXPECT_EQ(corvelane_pub_topic_check(over.c_str()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_pub_topic_check2(max.data(), max.size()), 0);
	EXPECT_EQ(corvelane_pub_topic_check2(over.data(), over.size()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_check(max.c_str()), 0);
	EXPECT_EQ(corvelane_sub_topic_check(over.c_str()), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_check2(max.data(), max.size()), 0);
	EXPECT_EQ(corvelane_sub_topic_check2(over.data(), over.size()), CORV_ERR_INVAL);
}

// One matching case, used by both the topic table and the ACL table. In the ACL table the topic
// field holds a requested filter, so it may contain wildcards there. Rows that expect an error
// carry match = false, because a refused call must also report no match.
struct match_case {
	const char *sub;
	const char *topic;
	int rc;
	bool match;
};

// Rows are grouped as matches, clean mismatches and errors. Empty levels count: "foo/+" matches
// "foo/", whose second level is empty, but not "foo", which has no second level. "#" also covers
// its parent, so "foo/#" matches "foo" and "foo//#" matches "foo/". A wildcard in the first level
// does not reach topics starting with "$". Wildcards in the topic are errors even where the filter
// would match, as with "#" against "#".
const match_case topic_match_cases[] = {
    {"foo/#", "foo/", 0, true},
    {"foo/#", "foo", 0, true},
    {"foo//+", "foo//bar", 0, true},
    {"foo/+/+/baz", "foo///baz", 0, true},
    {"foo/bar/+", "foo/bar/", 0, true},
    {"A/B/+/#", "A/B/B/C", 0, true},
    {"foo/+/#", "foo/bar", 0, true},
    {"#", "/foo/bar", 0, true},
    {"/#", "/foo/bar", 0, true},
    {"foo/+", "foo/", 0, true},
    {"foo/bar", "foo/bar", 0, true},
    {"+", "foo", 0, true},
    {"$SYS/#", "$SYS/broker/uptime", 0, true},
    {"$SYS/#", "$SYS", 0, true},
    {"foo//#", "foo/", 0, true},

    {"test/6/#", "test/3", 0, false},
    {"foo/bar", "foo", 0, false},
    {"foo/+", "foo", 0, false},
    {"foo/+", "foo/bar/baz", 0, false},
    {"foo/+/baz", "foo/bar/bar", 0, false},
    {"/#", "foo/bar", 0, false},
    {"#", "$SYS/bar", 0, false},
    {"+", "$SYS", 0, false},
    {"+/broker", "$SYS/broker", 0, false},
    {"$BOB/bar", "$SYS/bar", 0, false},
    {"$SYS/bar", "foo/bar", 0, false},
    {"foo", "foo/bar", 0, false},
    // A filter fault past the mismatch is not looked at.
    {"foo/bar+", "foo/baz", 0, false},

    {"foo#", "foo", CORV_ERR_INVAL, false},
    {"fo#o/", "foo", CORV_ERR_INVAL, false},
    {"foo+", "foo", CORV_ERR_INVAL, false},
    {"foo/#a", "foo", CORV_ERR_INVAL, false},
    {"#a", "foo", CORV_ERR_INVAL, false},
    {"/#a", "foo/bar", CORV_ERR_INVAL, false},
    {"+foo", "+foo", CORV_ERR_INVAL, false},
    {"foo/bar+", "foo/bar+", CORV_ERR_INVAL, false},
    {"foo/+/baz", "foo/b+r/baz", CORV_ERR_INVAL, false},
    {"foo/#", "foo/bar/#", CORV_ERR_INVAL, false},
    {"foo", "foo/#", CORV_ERR_INVAL, false},
    {"#", "#", CORV_ERR_INVAL, false},
    {"", "foo", CORV_ERR_INVAL, false},
    {"foo", "", CORV_ERR_INVAL, false},
};

TEST(TopicMatch, Table)
{
	for (const auto &c : topic_match_cases) {
		// The result starts as the opposite of the expected value, so a call that forgets to write
		// it fails the row. For the error rows this checks that the output is cleared to false.
		bool result = !c.match;
		EXPECT_EQ(corvelane_topic_matches_sub(c.sub, c.topic, &result), c.rc) << c.sub << " vs " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " vs " << c.topic;

		// The reset is needed before each entry point, otherwise the right answer left by the
		// previous call would hide a missing write.
		result = !c.match;
		EXPECT_EQ(corvelane_topic_matches_sub2(c.sub, strlen(c.sub), c.topic, strlen(c.topic), &result), c.rc)
		    << c.sub << " vs " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " vs " << c.topic;

		// Without pattern levels, the pattern entry answers the same.
		result = !c.match;
		EXPECT_EQ(corvelane_topic_matches_sub_with_pattern(c.sub, c.topic, "id", "user", &result), c.rc)
		    << c.sub << " vs " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " vs " << c.topic;
	}
}

TEST(TopicMatch, NullArguments)
{
	// Preset to true so that the checks below prove a refused call clears the result. A caller
	// that ignores the return code then sees no match.
	bool result = true;
	EXPECT_EQ(corvelane_topic_matches_sub(nullptr, "foo", &result), CORV_ERR_INVAL);
	EXPECT_FALSE(result);
	result = true;
	EXPECT_EQ(corvelane_topic_matches_sub("foo", nullptr, &result), CORV_ERR_INVAL);
	EXPECT_FALSE(result);
	EXPECT_EQ(corvelane_topic_matches_sub("foo", "foo", nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_topic_matches_sub2("foo", 3, "foo", 3, nullptr), CORV_ERR_INVAL);
	result = true;
	// A zero length makes the filter empty, which is an error like "" in the table, even though
	// the pointer is valid.
	EXPECT_EQ(corvelane_topic_matches_sub2("foo", 0, "foo", 3, &result), CORV_ERR_INVAL);
	EXPECT_FALSE(result);
	EXPECT_EQ(corvelane_topic_matches_sub2(nullptr, 3, "foo", 3, &result), CORV_ERR_INVAL);
}

TEST(TopicMatch, LengthCountedNeverReadsPastLength)
{
	// The strings are not NUL-terminated at the given lengths.
	const char sub[] = {'a', '/', '+', 'X'};
	const char topic[] = {'a', '/', 'b', '#'};
	bool result = false;
	EXPECT_EQ(corvelane_topic_matches_sub2(sub, 3, topic, 3, &result), 0);
	EXPECT_TRUE(result);
	// Cut to three bytes the filter is "foo", so it matches. Read in full it would be "foo/bar"
	// and would not.
	EXPECT_EQ(corvelane_topic_matches_sub2("foo/bar", 3, "foo", 3, &result), 0);
	EXPECT_TRUE(result);
}

TEST(TopicMatch, Patterns)
{
	// "%c" stands for the client id and "%u" for the username, but only when they fill a whole
	// level: "%count" and "a%c" stay literal text, as does the unknown "%x". The value must equal
	// the level exactly. With the id "test", the level "testx" guards against comparing only the
	// length of the id, and "tes" against comparing only the length of the level.
	const struct {
		const char *sub;
		const char *topic;
		const char *clientid;
		const char *username;
		bool match;
	} cases[] = {
	    {"clientid/%c/+", "clientid/test/topic", "test", nullptr, true},
	    {"clientid/%c/+", "clientid/test/topic", "nomatch", nullptr, false},
	    {"clientid/%c/+", "clientid/testx/topic", "test", nullptr, false},
	    {"clientid/%c/+", "clientid/tes/topic", "test", nullptr, false},
	    {"clientid/%c/#", "clientid/test", "test", nullptr, true},
	    {"clientid/%c", "clientid/test", "test", nullptr, true},
	    {"%c/data", "test/data", "test", nullptr, true},
	    {"users/%u/#", "users/alice/inbox", nullptr, "alice", true},
	    {"users/%u/#", "users/bob/inbox", nullptr, "alice", false},
	    {"users/%u/%c", "users/alice/dev1", "dev1", "alice", true},
	    {"test/%count", "test/clientid", "test", nullptr, false},
	    {"test/%count", "test/%count", "test", nullptr, true},
	    {"test/a%c", "test/atest", "test", nullptr, false},
	    {"test/%x", "test/%x", "test", nullptr, true},
	    // No value, no match.
	    {"clientid/%c/+", "clientid//topic", nullptr, nullptr, false},
	    {"clientid/%c/+", "clientid//topic", "", nullptr, false},
	    {"users/%u", "users/", nullptr, "", false},
	    // A value holding "/" cannot match one level.
	    {"clientid/%c", "clientid/a/b", "a/b", nullptr, false},
	};
	for (const auto &c : cases) {
		bool result = !c.match;
		EXPECT_EQ(corvelane_topic_matches_sub_with_pattern(c.sub, c.topic, c.clientid, c.username, &result),
		          0)
		    << c.sub << " vs " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " vs " << c.topic;
	}
	// The plain matcher treats "%c" literally.
	bool result = true;
	// Preset to true so that the mismatch has to be written. Ids are not an argument here, so "%c"
	// matches only a topic that contains those two characters.
	EXPECT_EQ(corvelane_topic_matches_sub("clientid/%c", "clientid/test", &result), 0);
	EXPECT_FALSE(result);
	EXPECT_EQ(corvelane_topic_matches_sub("clientid/%c", "clientid/%c", &result), 0);
	EXPECT_TRUE(result);
	// A topic name never holds a wildcard, also with patterns.
	EXPECT_EQ(corvelane_topic_matches_sub_with_pattern("+/clientid/%c/#", "+/clientid/test", "test", nullptr,
	                                                   &result),
	          CORV_ERR_INVAL);
}

// Here sub is the granted filter and topic is the requested one. The grant covers the request only
// if it matches everything the request could receive. "+" does not cover "#", which reaches deeper
// levels, and "$SYS/+/a" does not cover "$SYS/a/+", whose last level may be something other than
// "a". Wildcards on the right are legal, so "#" against "#" is a match here but an error in
// topic_match_cases. "#" still does not grant "$SYS" topics.
const match_case acl_cases[] = {
    {"$SYS/#", "$SYS/broker/#", 0, true},
    {"$SYS/#", "$SYS/+/#", 0, true},
    {"$SYS/#", "$SYS", 0, true},
    {"$SYS/+/#", "$SYS/uptime", 0, true},
    {"#", "#", 0, true},
    {"#", "+", 0, true},
    {"#", "a/b/c", 0, true},
    {"/#", "/+", 0, true},
    {"+", "+", 0, true},
    {"+", "foo", 0, true},
    {"/+//#", "/foo///#", 0, true},
    {"+/+", "topic/topic", 0, true},
    {"a/b/c/d/+", "a/b/c/d/", 0, true},
    {"+/#", "+", 0, true},
    {"foo/bar", "foo/bar", 0, true},

    {"$SYS/+", "$SYS/#", 0, false},
    {"$SYS/+/a", "$SYS/a/+", 0, false},
    {"$SYS/broker/uptime", "$SYS/broker/#", 0, false},
    {"foo/+/bar", "foo/#", 0, false},
    {"/#", "+", 0, false},
    {"/+", "#", 0, false},
    {"+", "#", 0, false},
    {"+/+", "topic/topic/", 0, false},
    {"a/b/c/d/e", "a/b/c/d/+", 0, false},
    {"a/b/c/d/", "a/b/c/d/+", 0, false},
    {"foo/bar", "foo/+", 0, false},
    {"foo", "foo/bar", 0, false},
    {"#", "$SYS/broker/#", 0, false},
    {"$SYS/#", "foo/#", 0, false},

    {"foo+/bar", "foo+/bar", CORV_ERR_INVAL, false},
    {"foo/#/bar", "foo/x/bar", CORV_ERR_INVAL, false},
    {"", "foo", CORV_ERR_INVAL, false},
    {"foo", "", CORV_ERR_INVAL, false},
};

TEST(AclMatch, Table)
{
	for (const auto &c : acl_cases) {
		bool result = !c.match;
		EXPECT_EQ(corvelane_sub_matches_acl(c.sub, c.topic, &result), c.rc) << c.sub << " covers " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " covers " << c.topic;
		result = !c.match;
		// None of these rows holds "%c" or "%u", so the pattern form must agree with the plain one
		// and the id and username given have no effect.
		EXPECT_EQ(corvelane_sub_matches_acl_with_pattern(c.sub, c.topic, "id", "user", &result), c.rc)
		    << c.sub << " covers " << c.topic;
		EXPECT_EQ(result, c.match) << c.sub << " covers " << c.topic;
	}
	EXPECT_EQ(corvelane_sub_matches_acl("#", "#", nullptr), CORV_ERR_INVAL);
	bool result = true;
	// A missing grant must come out as not covered: the result was preset to true and has to be
	// cleared along with the error.
	EXPECT_EQ(corvelane_sub_matches_acl(nullptr, "#", &result), CORV_ERR_INVAL);
	EXPECT_FALSE(result);
}

TEST(AclMatch, Patterns)
{
	// Values are substituted in the ACL, not in the request. With the id "test", "clients/%c"
	// covers "clients/test" but not "clients/+", which would also receive other clients' topics. A
	// null or empty username covers nothing, even where the request has an empty level in the same
	// place, as in "users//x".
	const struct {
		const char *acl;
		const char *sub;
		const char *clientid;
		const char *username;
		bool match;
	} cases[] = {
	    {"+/clientid/%c/#", "+/clientid/test", "test", nullptr, true},
	    {"+/clientid/%c/#", "+/clientid/test/#", "test", nullptr, true},
	    {"clients/%c", "clients/test", "test", nullptr, true},
	    {"clients/%c", "clients/+", "test", nullptr, false},
	    {"clients/%c/#", "clients/other/#", "test", nullptr, false},
	    {"users/%u/+", "users/alice/x", nullptr, "alice", true},
	    {"users/%u/+", "users/alice/x", nullptr, nullptr, false},
	    {"users/%u/+", "users//x", nullptr, "", false},
	};
	for (const auto &c : cases) {
		bool result = !c.match;
		EXPECT_EQ(corvelane_sub_matches_acl_with_pattern(c.acl, c.sub, c.clientid, c.username, &result), 0)
		    << c.acl << " covers " << c.sub;
		EXPECT_EQ(result, c.match) << c.acl << " covers " << c.sub;
	}
}

TEST(AclMatch, WildcardIdsNeverWidenAGrant)
{
	// If an id were pasted into the pattern as text, "+" would turn "clients/%c" into "clients/+"
	// and grant every client's topics, and "/" would turn it into "clients//". Each id is tried
	// against requests that such a pasted grant could cover, first as client id and then as
	// username.
	const char *ids[] = {"+", "#", "/"};
	const char *subs[] = {"clients/+", "clients/#", "clients/", "clients//", "clients/a", "#", "+"};
	for (const char *id : ids) {
		for (const char *sub : subs) {
			bool result = true;
			// The call itself succeeds: an id like this is not an argument error, it just never
			// matches. Callers have to look at the result and not only at the return code.
			EXPECT_EQ(corvelane_sub_matches_acl_with_pattern("clients/%c", sub, id, nullptr, &result), 0);
			EXPECT_FALSE(result) << "id " << id << " sub " << sub;
			result = true;
			EXPECT_EQ(corvelane_sub_matches_acl_with_pattern("clients/%u", sub, nullptr, id, &result), 0);
			EXPECT_FALSE(result) << "username " << id << " sub " << sub;
		}
	}
}

TEST(Tokenise, Levels)
{
	// A null entry stands for an empty level. The count is the number of separators plus one, so
	// "foo//bar" gives three levels, "foo/" gives two and the empty string gives one null level.
	// Wildcards are not treated specially: "#" comes back as ordinary text.
	const struct {
		const char *topic;
		std::vector<const char *> levels;
	} cases[] = {
	    {"foo//bar", {"foo", nullptr, "bar"}},
	    {"/foo", {nullptr, "foo"}},
	    {"foo/", {"foo", nullptr}},
	    {"", {nullptr}},
	    {"a/b/c", {"a", "b", "c"}},
	    {"$SYS/#", {"$SYS", "#"}},
	};
	for (const auto &c : cases) {
		char **tokens = nullptr;
		int count = 0;
		// ASSERT is needed here and for the count: after a failure, the loop below would index a
		// null array or run past the expected levels.
		ASSERT_EQ(corvelane_sub_topic_tokenise(c.topic, &tokens, &count), 0) << c.topic;
		ASSERT_EQ(count, static_cast<int>(c.levels.size())) << c.topic;
		for (int i = 0; i < count; i++) {
			// Code that uses the tokens must test for null before treating a level as a string.
			if (c.levels[i] == nullptr) {
				EXPECT_EQ(tokens[i], nullptr) << c.topic << " level " << i;
			} else {
				EXPECT_STREQ(tokens[i], c.levels[i]) << c.topic << " level " << i;
			}
		}
		// The free call takes the address of the array pointer together with the count from the
		// tokeniser, and resets the pointer to null.
		EXPECT_EQ(corvelane_sub_topic_tokens_free(&tokens, count), 0);
		EXPECT_EQ(tokens, nullptr);
	}
}

TEST(Tokenise, BadArguments)
{
	char **tokens = nullptr;
	int count = 0;
	EXPECT_EQ(corvelane_sub_topic_tokenise(nullptr, &tokens, &count), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_tokenise("a", nullptr, &count), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_tokenise("a", &tokens, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_tokens_free(nullptr, 1), CORV_ERR_INVAL);
	// The pointer is still expected to be null here, and freeing a null array is an error. Since a
	// successful free also leaves null behind, a second free of the same variable is refused in
	// the same way.
	EXPECT_EQ(corvelane_sub_topic_tokens_free(&tokens, 1), CORV_ERR_INVAL);
	ASSERT_EQ(corvelane_sub_topic_tokenise("a/b", &tokens, &count), 0);
	// A count of zero is refused and must leave the array alone, because the next line still frees
	// it with the real count.
	EXPECT_EQ(corvelane_sub_topic_tokens_free(&tokens, 0), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_sub_topic_tokens_free(&tokens, count), 0);
}

} // namespace
