/* Setting value parsers shared by the configuration file reader (conf.cpp) and the bridge settings
 * (bridge.cpp). */
#ifndef CORVELANE_CONF_VALUES_H
#define CORVELANE_CONF_VALUES_H

/* "true" or "false"; false for anything else (*out unchanged). */
bool config__parse_bool(const char *value, bool *out);
/* A whole decimal number within [min, max]; false for anything else (*out unchanged). */
bool config__parse_int(const char *value, long long min, long long max, long long *out);
/* Replaces *field with a copy of value. 0, or CORV_ERR_NOMEM with *field unchanged. */
int config__set_string(char **field, const char *value);

#endif
