/* corvelane_db_dump: chunk printers and the JSON document. */
#ifndef CORVELANE_DB_DUMP_H
#define CORVELANE_DB_DUMP_H

#include <stdint.h>

#include "persist.h"

/* Print one chunk record with its body length; every field of the record is shown. */
void print__base_msg(const struct chunk_base_msg *chunk, uint32_t length);
void print__client_msg(const struct chunk_client_msg *chunk, uint32_t length);
void print__sub(const struct chunk_sub *chunk, uint32_t length);
void print__client(const struct chunk_client *chunk, uint32_t length);

/* The JSON document: {"base-messages":[], "client-messages":[], "retained-messages":[],
 * "subscriptions":[], "clients":[]}, one entry per chunk. Each add is a no-op before json__init. */
void json__init(void);
void json__add_base_msg(const struct chunk_base_msg *chunk);
void json__add_client_msg(const struct chunk_client_msg *chunk);
void json__add_retain(const struct chunk_retain *chunk);
void json__add_sub(const struct chunk_sub *chunk);
void json__add_client(const struct chunk_client *chunk);
/* Prints the document to standard output and frees it. */
void json__print_and_free(void);
/* Frees the document without printing it. */
void json__free(void);

#endif
