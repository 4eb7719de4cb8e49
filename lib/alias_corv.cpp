/* MQTT v5 topic aliases of one connection, in both directions. Entries are added one at a time and
 * only ever freed all together, when the network connection that made them ends. */
#include <string.h>

#include "corvelane_internal.h"
#include "proto_hooks.h"

namespace {

// Resizes the array to hold one entry more than `count`, so a count of 3 asks for room for 4. The
// new slot is left unset and the counter untouched; both are the caller's job.
bool grow(struct corvelane__alias **aliases, uint16_t count)
{
	// Kept apart from *aliases so that a failed call does not overwrite the only pointer to the
	// entries already there.
	auto *grown = (struct corvelane__alias *)corvelane_realloc(*aliases, sizeof(struct corvelane__alias) * ((size_t)count + 1));
	if(!grown) return false;
	*aliases = grown;
	return true;
}

} // namespace

int alias__add_l2r(struct corvelane *ctx, const char *topic, uint16_t *alias)
{
	// Numbers run from 1 to alias_max_broker, so a count equal to the limit means none is left,
	// and a limit of 0 refuses the very first topic.
	if(ctx->out_alias_count >= ctx->alias_max_broker) {
		*alias = 0;
		return CORV_ERR_INVAL;
	}
	if(!grow(&ctx->out_aliases, ctx->out_alias_count)) return CORV_ERR_NOMEM;

	struct corvelane__alias *entry = &ctx->out_aliases[ctx->out_alias_count];
	ctx->out_alias_count++;
	// Read after the increment, so the entry at index 0 gets alias 1; MQTT 5 does not allow alias
	// 0.
	entry->alias = ctx->out_alias_count;
	entry->topic = corvelane_strdup(topic);
	if(!entry->topic) {
		/* The alias number stays used up: the entry is counted but never matches. */
		*alias = 0;
		return CORV_ERR_NOMEM;
	}
	*alias = entry->alias;
	return CORV_ERR_SUCCESS;
}

int alias__add_r2l(struct corvelane *ctx, const char *topic, uint16_t alias)
{
	// A known alias is remapped in place, which keeps one entry per number and lets a lookup find
	// the newest topic.
	for(uint16_t i = 0; i < ctx->in_alias_count; i++) {
		if(ctx->in_aliases[i].alias == alias) {
			// Copied before the old topic is freed, so running out of memory leaves the earlier
			// mapping intact.
			char *copy = corvelane_strdup(topic);
			if(!copy) return CORV_ERR_NOMEM;
			corvelane_free(ctx->in_aliases[i].topic);
			ctx->in_aliases[i].topic = copy;
			return CORV_ERR_SUCCESS;
		}
	}

	if(!grow(&ctx->in_aliases, ctx->in_alias_count)) return CORV_ERR_NOMEM;
	struct corvelane__alias *entry = &ctx->in_aliases[ctx->in_alias_count];
	ctx->in_alias_count++;
	entry->alias = alias;
	entry->topic = corvelane_strdup(topic);
	return entry->topic ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
}

// On success *topic is a fresh copy that the caller must free. CORV_ERR_INVAL means no usable
// entry, and *topic is then left as it was.
int alias__find_by_alias(struct corvelane *ctx, int direction, uint16_t alias, char **topic)
{
	const struct corvelane__alias *aliases = direction == ALIAS_DIR_L2R ? ctx->out_aliases : ctx->in_aliases;
	const uint16_t count = direction == ALIAS_DIR_L2R ? ctx->out_alias_count : ctx->in_alias_count;

	for(uint16_t i = 0; i < count; i++) {
		/* An entry whose topic copy failed has nothing to give. */
		if(aliases[i].alias == alias && aliases[i].topic) {
			*topic = corvelane_strdup(aliases[i].topic);
			return *topic ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
		}
	}
	return CORV_ERR_INVAL;
}

int alias__find_by_topic(struct corvelane *ctx, int direction, const char *topic, uint16_t *alias)
{
	const struct corvelane__alias *aliases = direction == ALIAS_DIR_L2R ? ctx->out_aliases : ctx->in_aliases;
	const uint16_t count = direction == ALIAS_DIR_L2R ? ctx->out_alias_count : ctx->in_alias_count;

	for(uint16_t i = 0; i < count; i++) {
		if(aliases[i].topic && !strcmp(aliases[i].topic, topic)) {
			*alias = aliases[i].alias;
			return CORV_ERR_SUCCESS;
		}
	}
	return CORV_ERR_INVAL;
}

void alias__free_all(struct corvelane *ctx)
{
	for(uint16_t i = 0; i < ctx->in_alias_count; i++) corvelane_free(ctx->in_aliases[i].topic);
	corvelane_free(ctx->in_aliases);
	ctx->in_aliases = NULL;
	// Count and pointer are cleared together, so the next connection's first add starts from an
	// empty array.
	ctx->in_alias_count = 0;

	for(uint16_t i = 0; i < ctx->out_alias_count; i++) corvelane_free(ctx->out_aliases[i].topic);
	corvelane_free(ctx->out_aliases);
	ctx->out_aliases = NULL;
	ctx->out_alias_count = 0;
}
