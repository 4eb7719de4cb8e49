/* corvelane_ctrl entry: options, then a module word and that module's command line. */
#include "ctrl.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "corvelane.h"

namespace {

/* A module name becomes part of a file name handed to the dynamic loader; anything that could
 * make it a path (a "/" above all) is refused, so only "corvelane_ctrl_<name>.so" on the loader's
 * own search path can ever be opened. */
bool module_name_ok(const char *name)
{
	if(!name[0]) {
		return false;
	}
	for(const char *p = name; *p; p++) {
		char c = *p;
		if(!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
			return false;
		}
	}
	return true;
}

ctrl_module_fn resolve_module(const char *name)
{
	if(!strcasecmp(name, "broker")) {
		return broker__main;
	}
	/* The dynamic-security module answers to its short name and to its own. */
	if(!strcasecmp(name, "dynsec") || !strcasecmp(name, "zirozu")) {
		return zirozu__main;
	}
	if(!module_name_ok(name)) {
		return nullptr;
	}
	char libname[200];
	snprintf(libname, sizeof(libname), "corvelane_ctrl_%s.so", name);
	void *lib = dlopen(libname, RTLD_NOW);
	if(!lib) {
		return nullptr;
	}
	/* Never closed: the module's code may be referenced until exit. */
	return reinterpret_cast<ctrl_module_fn>(dlsym(lib, "ctrl_main"));
}

void free_ctx_texts(ctrl_request_ctx *ctx)
{
	if(ctx->payload) {
		OPENSSL_cleanse(ctx->payload, strlen(ctx->payload)); /* may carry a password */
	}
	free(ctx->payload);
	free(ctx->request_topic);
	free(ctx->response_topic);
	ctx->payload = ctx->request_topic = ctx->response_topic = nullptr;
}

} // namespace

void print_usage(void)
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	puts("corvelane_ctrl is a tool for administering certain Corvelane features.");
	printf("corvelane_ctrl version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
	puts("\nGeneral usage: corvelane_ctrl <module> <module-command> <command-options>");
	puts("For module specific help use: corvelane_ctrl <module> help");
	puts("\nModules available: broker dynsec");
	puts("\nConnection options: [-h host] [-p port] [-i client-id] [-u username] [-P password]");
	puts("                    [-L URL] [--cafile file] [--capath dir] [--cert file] [--key file]");
	puts("                    [--insecure] [--tls-use-os-certs] [-W seconds] [-f dynsec-config-file]");
	puts("                    [--no-colour]");
	puts("\nFor more information see:");
	puts("    " CORV_DOC_URL "man/corvelane_ctrl-1.html");
}

int main(int argc, char *argv[])
{
	if(argc == 1) {
		return ctrl_shell__main(nullptr);
	}

	ctrl_request_ctx ctx;
	memset(&ctx, 0, sizeof(ctx));
	init_config(&ctx);
	argc--;
	argv++;
	int rc = ctrl_config_parse(&ctx, &argc, &argv);
	if(rc) {
		client_config_cleanup(&ctx);
		print_usage();
		return rc;
	}
	if(argc == 0) {
		rc = ctrl_shell__main(&ctx.cfg);
		client_config_cleanup(&ctx);
		return rc;
	}
	if(argc == 1) {
		print_usage();
		client_config_cleanup(&ctx);
		return 1;
	}

	ctrl_module_fn module = resolve_module(argv[0]);
	if(!module) {
		fprintf(stderr, "Error: Module '%s' not supported.\n", argv[0]);
		free_ctx_texts(&ctx);
		client_config_cleanup(&ctx);
		return CORV_ERR_NOT_SUPPORTED;
	}

	rc = module(argc - 1, argv + 1, &ctx);
	if(rc < 0) {
		rc = 0;
	} else if(rc == 0) {
		if(!ctx.cfg.data_file) {
			rc = client_request_response(&ctx);
		}
	} else if(rc != CORV_ERR_UNKNOWN) {
		fprintf(stderr, "Error: %s.\n", corvelane_strerror(rc));
	}

	free_ctx_texts(&ctx);
	client_config_cleanup(&ctx);
	return rc;
}
