/* Completion tree and its readline hooks. */
#include "completion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <editline/readline.h>

namespace {

struct completion_tree *current_tree = nullptr;
struct completion_tree_cmd *current_cmd_match = nullptr;
int current_position = -1; /* -1: the command word; else the argument index */

/* Walk state of one completion round (state 0 starts it). */
struct completion_tree_cmd *walk_cmd = nullptr;
struct completion_tree_arg *walk_arg = nullptr;
size_t prefix_len = 0;

} // namespace

struct completion_tree_cmd *completion_tree_cmd_add(struct completion_tree *tree,
													struct completion_tree_arg_list *help_list, const char *name)
{
	if(!tree || !name) {
		return nullptr;
	}
	size_t len = strlen(name);
	auto *cmd = static_cast<completion_tree_cmd *>(calloc(1, sizeof(completion_tree_cmd) + len + 1));
	if(!cmd) {
		return nullptr;
	}
	memcpy(cmd->name, name, len + 1);
	cmd->next = tree->commands;
	tree->commands = cmd;
	if(help_list) {
		completion_tree_arg_list_add_arg(help_list, name);
	}
	return cmd;
}

void completion_tree_cmd_append_arg_list(struct completion_tree_cmd *cmd, struct completion_tree_arg_list *list)
{
	if(!cmd || !list) {
		return;
	}
	auto **lists = static_cast<completion_tree_arg_list **>(
		realloc(cmd->arg_lists, sizeof(completion_tree_arg_list *) * (size_t)(cmd->arg_list_count + 1)));
	if(!lists) {
		return;
	}
	lists[cmd->arg_list_count++] = list;
	cmd->arg_lists = lists;
}

struct completion_tree_arg_list *completion_tree_cmd_new_arg_list(void)
{
	return static_cast<completion_tree_arg_list *>(calloc(1, sizeof(completion_tree_arg_list)));
}

struct completion_tree_arg_list *completion_tree_cmd_add_arg_list(struct completion_tree_cmd *cmd)
{
	if(!cmd) {
		return nullptr;
	}
	completion_tree_arg_list *list = completion_tree_cmd_new_arg_list();
	if(!list) {
		return nullptr;
	}
	int before = cmd->arg_list_count;
	completion_tree_cmd_append_arg_list(cmd, list);
	if(cmd->arg_list_count == before) {
		free(list);
		return nullptr;
	}
	return list;
}

void completion_tree_arg_list_add_arg(struct completion_tree_arg_list *list, const char *name)
{
	if(!list || !name) {
		return;
	}
	size_t len = strlen(name);
	auto *arg = static_cast<completion_tree_arg *>(calloc(1, sizeof(completion_tree_arg) + len + 1));
	if(!arg) {
		return;
	}
	memcpy(arg->name, name, len + 1);
	arg->next = list->args;
	list->args = arg;
}

void completion_tree_arg_list_args_free(struct completion_tree_arg_list *list)
{
	if(!list) {
		return;
	}
	/* A completion round may be walking these words. */
	walk_arg = nullptr;
	completion_tree_arg *arg = list->args;
	while(arg) {
		completion_tree_arg *next = arg->next;
		free(arg);
		arg = next;
	}
	list->args = nullptr;
}

void completion_tree_arg_list_free(struct completion_tree_arg_list *list)
{
	if(!list || list->is_shared) {
		return;
	}
	completion_tree_arg_list_args_free(list);
	free(list);
}

void completion_tree_cmd_free(struct completion_tree_cmd *cmd)
{
	if(!cmd) {
		return;
	}
	if(current_cmd_match == cmd) {
		current_cmd_match = nullptr;
	}
	for(int i = 0; i < cmd->arg_list_count; i++) {
		completion_tree_arg_list_free(cmd->arg_lists[i]);
	}
	free(cmd->arg_lists);
	free(cmd);
}

void completion_tree_free(struct completion_tree *tree)
{
	if(!tree) {
		return;
	}
	if(current_tree == tree) {
		current_tree = nullptr;
		walk_cmd = nullptr;
	}
	completion_tree_cmd *cmd = tree->commands;
	while(cmd) {
		completion_tree_cmd *next = cmd->next;
		completion_tree_cmd_free(cmd);
		cmd = next;
	}
	free(tree);
}

void completion_set_tree(struct completion_tree *tree)
{
	current_tree = tree;
	current_cmd_match = nullptr;
	walk_cmd = nullptr;
	walk_arg = nullptr;
}

void completion_forget_match(void)
{
	current_cmd_match = nullptr;
}

char *completion_generator(const char *text, int state)
{
	if(!current_tree) {
		return nullptr;
	}
	if(state == 0) {
		prefix_len = strlen(text);
		walk_cmd = current_tree->commands;
		walk_arg = nullptr;
		if(current_position >= 0) {
			if(!current_cmd_match || current_position >= current_cmd_match->arg_list_count) {
				return nullptr;
			}
			completion_tree_arg_list *list = current_cmd_match->arg_lists[current_position];
			walk_arg = list ? list->args : nullptr;
		}
	}
	if(current_position < 0) {
		while(walk_cmd) {
			completion_tree_cmd *cmd = walk_cmd;
			walk_cmd = walk_cmd->next;
			if(!strncasecmp(cmd->name, text, prefix_len)) {
				current_cmd_match = cmd;
				return strdup(cmd->name);
			}
		}
		return nullptr;
	}
	while(walk_arg) {
		completion_tree_arg *arg = walk_arg;
		walk_arg = walk_arg->next;
		if(!strncasecmp(arg->name, text, prefix_len)) {
			return strdup(arg->name);
		}
	}
	return nullptr;
}

char **completion_matcher(const char *text, int start, int)
{
	rl_attempted_completion_over = 1; /* never fall back to file names */
	if(start == 0) {
		current_position = -1;
	} else {
		char *line = strdup(rl_line_buffer ? rl_line_buffer : "");
		if(!line) {
			return nullptr;
		}
		if((size_t)start < strlen(line)) {
			line[start] = '\0';
		}
		int words = 0;
		char *save = nullptr;
		for(char *tok = strtok_r(line, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
			if(words == 0 && current_tree) {
				/* The command word on the line decides, whether typed in full or completed with Tab;
				 * a word that names no command has no arguments to offer. */
				current_cmd_match = nullptr;
				for(completion_tree_cmd *cmd = current_tree->commands; cmd; cmd = cmd->next) {
					if(!strcasecmp(cmd->name, tok)) {
						current_cmd_match = cmd;
						break;
					}
				}
			}
			words++;
		}
		free(line);
		current_position = words - 1;
		if(current_position < 0) {
			current_position = -1;
		}
	}
	return rl_completion_matches(text, completion_generator);
}
