/* URL options of the command-line clients: -L (broker URL with topic) and --proxy (SOCKS5). */
#ifndef CORV_CLIENT_URL_H
#define CORV_CLIENT_URL_H

#include "client_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "mqtt[s]://" or "ws[s]://" [user[:password]@]host[:port]/topic. 0, or 1 with a message printed. */
int client_url_parse(corv_config *cfg, int kind, const char *url);
/* "socks5h://" [user[:password]@]host[:port] (host may be a bracketed IPv6 address); user and
 * password percent-decoded (%25, %3A, %40 only). 0, or 1 with a message printed. */
int client_proxy_parse(corv_config *cfg, const char *url);

#ifdef __cplusplus
}
#endif

#endif
