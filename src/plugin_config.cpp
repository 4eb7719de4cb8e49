/* Plugin records from the configuration file: "plugin <path>" and "plugin_opt_<key> <value>" lines. */
#include <string.h>

#include "broker_internal.h"
#include "plugin_host.h"

int plugin__config_add(struct security_settings *secopts, const char *path)
{
	if(!path || path[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	auto *plugin = static_cast<struct corvelane_plugin_identifier *>(
		corvelane_calloc(1, sizeof(struct corvelane_plugin_identifier)));
	if(!plugin) {
		return CORV_ERR_NOMEM;
	}
	plugin->path = corvelane_strdup(path);
	auto **grown = static_cast<struct corvelane_plugin_identifier **>(
		corvelane_realloc(db.plugins, sizeof(struct corvelane_plugin_identifier *) * (size_t)(db.plugin_count + 1)));
	if(!plugin->path || !grown) {
		corvelane_free(plugin->path);
		corvelane_free(plugin);
		if(grown) {
			db.plugins = grown;
		}
		return CORV_ERR_NOMEM;
	}
	db.plugins = grown;
	db.plugins[db.plugin_count++] = plugin;
	if(secopts) {
		int rc = config__plugin_add_secopt(plugin, secopts);
		if(rc) {
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

struct corvelane_plugin_identifier *plugin__config_last(void)
{
	if(db.plugin_count <= 0 || !db.plugins) {
		return nullptr;
	}
	return db.plugins[db.plugin_count - 1];
}

int plugin__config_add_option(const char *key, const char *value)
{
	struct corvelane_plugin_identifier *plugin = plugin__config_last();
	if(!plugin || !key || key[0] == '\0' || !value) {
		return CORV_ERR_INVAL;
	}
	auto *grown = static_cast<struct plugin_option *>(
		corvelane_realloc(plugin->options, sizeof(struct plugin_option) * (size_t)(plugin->option_count + 1)));
	if(!grown) {
		return CORV_ERR_NOMEM;
	}
	plugin->options = grown;
	struct plugin_option *opt = &plugin->options[plugin->option_count];
	opt->key = corvelane_strdup(key);
	opt->value = corvelane_strdup(value);
	if(!opt->key || !opt->value) {
		corvelane_free(opt->key);
		corvelane_free(opt->value);
		return CORV_ERR_NOMEM;
	}
	plugin->option_count++;
	return CORV_ERR_SUCCESS;
}

void plugin__config_free_all(void)
{
	for(int i = 0; i < db.plugin_count; i++) {
		struct corvelane_plugin_identifier *p = db.plugins[i];
		if(!p) {
			continue;
		}
		plugin__callback_unregister_all(p);
		for(int j = 0; j < p->option_count; j++) {
			corvelane_free(p->options[j].key);
			corvelane_free(p->options[j].value);
		}
		corvelane_free(p->options);
		corvelane_free(p->security_options);
		corvelane_free(p->path);
		corvelane_free(p->plugin_name);
		corvelane_free(p->plugin_version);
		corvelane_free(p);
	}
	corvelane_free(db.plugins);
	db.plugins = nullptr;
	db.plugin_count = 0;
}
