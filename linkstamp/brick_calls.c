/* Thin C bridges to libglusterfs's file-system wrappers, identifier
 * formatting and hashing. */
#include "brick_calls.h"

#include <glusterfs/common-utils.h>
#include <glusterfs/syscall.h>

int brick_lstat(const char *path, struct stat *status)
{
    return sys_lstat(path, status);
}

ssize_t brick_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    return sys_lgetxattr(path, name, value, size);
}

int brick_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    return sys_lsetxattr(path, name, value, size, flags);
}

char *brick_uuid_text(const unsigned char *uuid, char *dst)
{
    /* The library takes a non-const uuid_t but only reads it. */
    return uuid_utoa_r((unsigned char *)uuid, dst);
}

void brick_xxh64_text(const char *data, size_t len, unsigned long long seed, char *hash_text)
{
    gf_xxh64_wrapper((const unsigned char *)data, len, seed, hash_text);
}
