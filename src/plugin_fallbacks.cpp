/* Weak stand-ins for the built-in security files and the $CONTROL registry, which live in their own
 * modules. corvelane_core is linked whole, so a module's real definition always replaces these. */
#include "broker_internal.h"
#include "plugin_host.h"

__attribute__((weak)) int corvelane_security_init_default(void)
{
	return CORV_ERR_SUCCESS;
}

__attribute__((weak)) int corvelane_security_cleanup_default(void)
{
	return CORV_ERR_SUCCESS;
}

/* No PSK file: the dispatcher turns this into its own answer. */
__attribute__((weak)) int corvelane_psk_key_get_default(struct corvelane *, const char *, const char *, char *, int)
{
	return CORV_ERR_PLUGIN_IGNORE;
}

__attribute__((weak)) int control__register_callback(corvelane_plugin_id_t *, corvelane_event_callback, const char *,
													 void *)
{
	return CORV_ERR_NOT_SUPPORTED;
}

__attribute__((weak)) int control__unregister_callback(corvelane_plugin_id_t *, corvelane_event_callback, const char *)
{
	return CORV_ERR_NOT_FOUND;
}

__attribute__((weak)) void control__unregister_all_callbacks(corvelane_plugin_id_t *)
{
}
