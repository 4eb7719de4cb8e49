/* Tab-completion tree of the interactive shell: per mode a list of commands, each with one list of
 * candidate words per argument position. Lists may be shared between commands (the dynsec mode's
 * client, group and role names); a shared list belongs to whoever created it. */
#ifndef CORVELANE_CTRL_COMPLETION_H
#define CORVELANE_CTRL_COMPLETION_H

struct completion_tree_arg {
	struct completion_tree_arg *next;
	char name[]; /* stored inline */
};

struct completion_tree_arg_list {
	struct completion_tree_arg *args;
	bool is_shared;
};

struct completion_tree_cmd {
	struct completion_tree_cmd *next;
	struct completion_tree_arg_list **arg_lists;
	int arg_list_count;
	char name[]; /* stored inline */
};

struct completion_tree {
	struct completion_tree_cmd *commands;
};

/* Pushes a new command; with `help_list` the name is also pushed into that list. NULL on failure. */
struct completion_tree_cmd *completion_tree_cmd_add(struct completion_tree *tree,
													struct completion_tree_arg_list *help_list, const char *name);
/* New unshared list appended as the command's next argument position; NULL for no command. */
struct completion_tree_arg_list *completion_tree_cmd_add_arg_list(struct completion_tree_cmd *cmd);
/* New empty list attached to nothing (for shared lists). */
struct completion_tree_arg_list *completion_tree_cmd_new_arg_list(void);
/* Appends an existing list as the command's next argument position. */
void completion_tree_cmd_append_arg_list(struct completion_tree_cmd *cmd, struct completion_tree_arg_list *list);
/* Pushes a copy of `name`. */
void completion_tree_arg_list_add_arg(struct completion_tree_arg_list *list, const char *name);
/* Frees the words and leaves the list empty. */
void completion_tree_arg_list_args_free(struct completion_tree_arg_list *list);
/* Frees an unshared list with its words; shared lists are left alone. */
void completion_tree_arg_list_free(struct completion_tree_arg_list *list);
void completion_tree_cmd_free(struct completion_tree_cmd *cmd);
void completion_tree_free(struct completion_tree *tree);

/* Readline hooks. */
char **completion_matcher(const char *text, int start, int end);
char *completion_generator(const char *text, int state);
/* Forgets the command matched in the last completion round (before each line is read). */
void completion_forget_match(void);
/* The tree the hooks walk (the current mode's). */
void completion_set_tree(struct completion_tree *tree);

#endif
