/* The few libglusterfs calls linkstamp makes, as plain C functions. The
 * library's own headers need its build's configuration macros and are C
 * only, so they are included in brick_calls.c alone. */
#ifndef LINKSTAMP_BRICK_CALLS_H
#define LINKSTAMP_BRICK_CALLS_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* sys_lstat: 0 on success. */
int brick_lstat(const char *path, struct stat *status);

/* sys_lgetxattr: the number of bytes read, or -1 with errno. */
ssize_t brick_lgetxattr(const char *path, const char *name, void *value, size_t size);

/* sys_lsetxattr: 0 on success, or -1 with errno. */
int brick_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags);

/* uuid_utoa_r: the 36-character text of a 16-byte identifier into dst
 * (48 bytes), or NULL. */
char *brick_uuid_text(const unsigned char *uuid, char *dst);

/* gf_xxh64_wrapper: the 64-bit xxHash of data as 16 hexadecimal digits and a
 * terminating zero, into hash_text (32 bytes). */
void brick_xxh64_text(const char *data, size_t len, unsigned long long seed, char *hash_text);

#ifdef __cplusplus
}
#endif

#endif
