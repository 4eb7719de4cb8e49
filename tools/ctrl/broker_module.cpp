/* The built-in "broker" module: the broker's own $CONTROL/broker/v1 endpoint. */
#include "ctrl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cjson/cJSON.h>

#include "corvelane.h"

namespace {

const char *const request_topic = "$CONTROL/broker/v1";
const char *const response_topic = "$CONTROL/broker/v1/response";

void print_help(void)
{
	printf("\nBroker module\n");
	printf("=============\n\n");
	printf("List loaded plugins:    listPlugins\n");
	printf("List listeners:         listListeners\n");
	printf("\nFor more information see:\n");
	printf("    " CORV_DOC_URL "documentation/broker-control/\n\n");
}

const char *text_of(const cJSON *obj, const char *key)
{
	const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
	return cJSON_IsString(j) ? j->valuestring : nullptr;
}

int print_plugins(const cJSON *data)
{
	const cJSON *plugins = cJSON_GetObjectItemCaseSensitive(data, "plugins");
	if(!cJSON_IsArray(plugins)) {
		fprintf(stderr, "Error: Invalid response from broker.\n");
		return CORV_ERR_UNKNOWN;
	}
	const cJSON *p;
	cJSON_ArrayForEach(p, plugins)
	{
		const char *name = text_of(p, "name");
		if(!name) {
			fprintf(stderr, "Error: Invalid response from broker.\n");
			return CORV_ERR_UNKNOWN;
		}
		printf("Plugin:            %s\n", name);
		if(const char *version = text_of(p, "version")) {
			printf("Version:           %s\n", version);
		}
		const cJSON *port = cJSON_GetObjectItemCaseSensitive(p, "port");
		if(cJSON_IsNumber(port)) {
			printf("Listener port:     %d\n", port->valueint);
		}
		const cJSON *endpoints = cJSON_GetObjectItemCaseSensitive(p, "control-endpoints");
		if(cJSON_IsArray(endpoints)) {
			const char *label = "Control endpoints:";
			const cJSON *e;
			cJSON_ArrayForEach(e, endpoints)
			{
				if(cJSON_IsString(e)) {
					printf("%-18s %s\n", label, e->valuestring);
					label = "";
				}
			}
		}
		printf("\n");
	}
	return 0;
}

int print_listeners(const cJSON *data)
{
	const cJSON *listeners = cJSON_GetObjectItemCaseSensitive(data, "listeners");
	if(!cJSON_IsArray(listeners)) {
		fprintf(stderr, "Error: Invalid response from broker.\n");
		return CORV_ERR_UNKNOWN;
	}
	const cJSON *l;
	cJSON_ArrayForEach(l, listeners)
	{
		const cJSON *port = cJSON_GetObjectItemCaseSensitive(l, "port");
		const cJSON *tls = cJSON_GetObjectItemCaseSensitive(l, "tls");
		if(!cJSON_IsNumber(port) || !cJSON_IsBool(tls)) {
			fprintf(stderr, "Error: Invalid response from broker.\n");
			return CORV_ERR_UNKNOWN;
		}
		printf("Listener:\n");
		printf("  Port:          %d\n", port->valueint);
		if(const char *protocol = text_of(l, "protocol")) {
			printf("  Protocol:      %s\n", protocol);
		}
		if(const char *bind = text_of(l, "bind-address")) {
			printf("  Bind address:  %s\n", bind);
		}
		if(const char *path = text_of(l, "socket-path")) {
			printf("  Socket path:   %s\n", path);
		}
		printf("  TLS:           %s\n\n", cJSON_IsTrue(tls) ? "true" : "false");
	}
	return 0;
}

int broker__payload_callback(ctrl_request_ctx *, long payloadlen, const void *payload)
{
	cJSON *tree = cJSON_ParseWithLength(static_cast<const char *>(payload), (size_t)payloadlen);
	if(!tree) {
		fprintf(stderr, "Error: Payload not JSON.\n");
		return CORV_ERR_UNKNOWN;
	}
	int rc = CORV_ERR_UNKNOWN;
	const cJSON *responses = cJSON_GetObjectItemCaseSensitive(tree, "responses");
	const cJSON *top_error = cJSON_GetObjectItemCaseSensitive(tree, "error");
	const cJSON *first = cJSON_IsArray(responses) ? cJSON_GetArrayItem(responses, 0) : nullptr;
	const char *command = first ? text_of(first, "command") : nullptr;
	if(cJSON_IsString(top_error)) {
		fprintf(stderr, "Error: %s.\n", top_error->valuestring);
	} else if(!command) {
		fprintf(stderr, "Error: Payload missing data.\n");
	} else if(const char *error = text_of(first, "error")) {
		fprintf(stderr, "%s: Error: %s.\n", command, error);
	} else {
		const cJSON *data = cJSON_GetObjectItemCaseSensitive(first, "data");
		if(!strcasecmp(command, "listPlugins")) {
			rc = print_plugins(data);
		} else if(!strcasecmp(command, "listListeners")) {
			rc = print_listeners(data);
		} else {
			rc = 0;
		}
	}
	cJSON_Delete(tree);
	return rc;
}

} // namespace

int broker__main(int argc, char *argv[], ctrl_request_ctx *ctx)
{
	if(argc < 1) {
		return CORV_ERR_INVAL;
	}
	const char *command;
	if(!strcasecmp(argv[0], "help")) {
		print_help();
		return -1;
	} else if(!strcasecmp(argv[0], "listPlugins")) {
		command = "listPlugins";
	} else if(!strcasecmp(argv[0], "listListeners")) {
		command = "listListeners";
	} else {
		fprintf(stderr, "Command '%s' not recognised.\n", argv[0]);
		return CORV_ERR_UNKNOWN;
	}
	if(argc != 1) {
		return CORV_ERR_INVAL;
	}

	ctx->payload_callback = broker__payload_callback;
	ctx->request_topic = strdup(request_topic);
	ctx->response_topic = strdup(response_topic);
	if(!ctx->request_topic || !ctx->response_topic) {
		return CORV_ERR_NOMEM;
	}
	cJSON *tree = cJSON_CreateObject();
	cJSON *commands = tree ? cJSON_AddArrayToObject(tree, "commands") : nullptr;
	cJSON *cmd = cJSON_CreateObject();
	if(!commands || !cmd) {
		cJSON_Delete(tree);
		cJSON_Delete(cmd);
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(commands, cmd);
	if(!cJSON_AddStringToObject(cmd, "command", command)) {
		cJSON_Delete(tree);
		return CORV_ERR_NOMEM;
	}
	ctx->payload = cJSON_PrintUnformatted(tree);
	cJSON_Delete(tree);
	if(!ctx->payload) {
		fprintf(stderr, "Error: Out of memory.\n");
		return CORV_ERR_NOMEM;
	}
	return 0;
}
