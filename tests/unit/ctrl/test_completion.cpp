// Completion tree of the control tool's shell and its readline hooks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <editline/readline.h>

#include <algorithm>
#include <string>
#include <vector>

#include "completion.h"
#include "shell.h"

namespace {

// Exercises the completion hooks from the outside. One helper asks the generator for command names
// alone; the other gives the matcher a whole input line, so that it can tell which argument is
// being completed. Both read the tree last passed to completion_set_tree, so a Tree object has to
// be alive while they run. The remaining tests check who frees a shared argument list and how
// labels and values are laid out on stdout.
std::vector<std::string> commands_for(const char *text)
{
	std::vector<std::string> out;
	for(int state = 0;; state++) {
		// State 0 starts a new search and higher values continue it until NULL. Each match is a
		// malloc'd string that the caller frees.
		char *m = completion_generator(text, state);
		if(!m) {
			break;
		}
		out.emplace_back(m);
		free(m);
	}
	return out;
}

// Every match readline would offer for the word ending the line `line`.
std::vector<std::string> matches_for(const char *line)
{
	// Static because rl_line_buffer still points into this string after the function returns.
	static std::string buffer;
	buffer = line;
	rl_line_buffer = buffer.data();
	const char *space = strrchr(line, ' ');
	// For "getClient al" the last space is at index 9, so the word runs from 10 to 12 and is "al".
	int start = space ? (int)(space - line) + 1 : 0;
	char **m = completion_matcher(line + start, start, (int)strlen(line));
	std::vector<std::string> out;
	if(m) {
		// A list of several matches starts with their common prefix.
		for(int i = m[1] ? 1 : 0; m[i]; i++) {
			out.emplace_back(m[i]);
		}
		// Freeing starts at 0, unlike the copying above, because the common prefix entry is
		// allocated too.
		for(int i = 0; m[i]; i++) {
			free(m[i]);
		}
		free(m);
	}
	return out;
}

struct Tree {
	completion_tree *tree = static_cast<completion_tree *>(calloc(1, sizeof(completion_tree)));
	completion_tree_arg_list *names = completion_tree_cmd_new_arg_list();

	Tree()
	{
		// Two commands refer to this list. The flag keeps completion_tree_free from freeing it, so
		// the destructor has to.
		names->is_shared = true;
		completion_tree_arg_list_add_arg(names, "alice");
		completion_tree_arg_list_add_arg(names, "albert");
		completion_tree_cmd *help = completion_tree_cmd_add(tree, nullptr, "help");
		completion_tree_arg_list *help_list = completion_tree_cmd_add_arg_list(help);
		// Passing help_list also registers the new command name as an argument of "help", which is
		// why "help a" can offer addClientRole.
		completion_tree_cmd *get = completion_tree_cmd_add(tree, help_list, "getClient");
		completion_tree_cmd_append_arg_list(get, names);
		completion_tree_cmd *add = completion_tree_cmd_add(tree, help_list, "addClientRole");
		completion_tree_cmd_append_arg_list(add, names);
		completion_tree_arg_list *roles = completion_tree_cmd_add_arg_list(add);
		completion_tree_arg_list_add_arg(roles, "admin");
		completion_set_tree(tree);
	}
	~Tree()
	{
		completion_tree_free(tree);
		completion_tree_arg_list_args_free(names);
		free(names);
	}
};

} // namespace

TEST(CtrlCompletion, CommandsComeNewestFirstAndMatchWithoutCase)
{
	Tree t;
	EXPECT_EQ(matches_for(""), (std::vector<std::string>{"addClientRole", "getClient", "help"}));
	EXPECT_EQ(matches_for("GET"), (std::vector<std::string>{"getClient"}));
	EXPECT_TRUE(matches_for("zz").empty());
	EXPECT_EQ(commands_for("a"), (std::vector<std::string>{"addClientRole"}));
}

TEST(CtrlCompletion, ArgumentsByPosition)
{
	Tree t;
	EXPECT_EQ(matches_for("help a"), (std::vector<std::string>{"addClientRole"}));
	auto both = matches_for("getClient al");
	// Sorted first, so this test does not depend on the order in which arguments are offered.
	std::sort(both.begin(), both.end());
	EXPECT_EQ(both, (std::vector<std::string>{"albert", "alice"}));
	EXPECT_EQ(matches_for("getclient ALI"), (std::vector<std::string>{"alice"}));
	EXPECT_EQ(matches_for("addClientRole alice a"), (std::vector<std::string>{"admin"}));
	// Beyond the command's lists, and for unknown commands, nothing is offered.
	EXPECT_TRUE(matches_for("getClient alice a").empty());
	EXPECT_TRUE(matches_for("nosuch al").empty());
}

TEST(CtrlCompletion, FreeingCommandsLeavesSharedListIntact)
{
	completion_tree_arg_list *names = nullptr;
	{
		completion_tree *tree = static_cast<completion_tree *>(calloc(1, sizeof(completion_tree)));
		names = completion_tree_cmd_new_arg_list();
		names->is_shared = true;
		completion_tree_arg_list_add_arg(names, "bob");
		completion_tree_cmd_append_arg_list(completion_tree_cmd_add(tree, nullptr, "a"), names);
		completion_tree_cmd_append_arg_list(completion_tree_cmd_add(tree, nullptr, "b"), names);
		completion_tree_free(tree);
	}
	ASSERT_NE(names->args, nullptr);
	EXPECT_STREQ(names->args->name, "bob");
	completion_tree_arg_list_free(names); // shared: left alone
	EXPECT_STREQ(names->args->name, "bob");
	completion_tree_arg_list_args_free(names);
	EXPECT_EQ(names->args, nullptr);
	free(names);
}

TEST(CtrlShellOutput, LabelValueColumns)
{
	testing::internal::CaptureStdout();
	ctrl_shell_print_label_value(0, "Client count:", 14, "%ld\n", 3L);
	// The label has 18 characters, more than the width of 10, so the value follows with no
	// padding. Each level indents by two spaces.
	ctrl_shell_print_label_value(1, "A very long label:", 10, "%s\n", "x");
	ctrl_shell_print_label(1, "Roles:");
	ctrl_shell_print_value(2, "%s\n", "r1");
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
			  "Client count:   3\n  A very long label:x\n  Roles:\n    r1\n");
}
