/* A program for the fault-injection library's own tests: standard output
 * through stdio, a file written through fopen, and one allocation, each step
 * reported on standard error. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    printf("line one\n");
    fprintf(stderr, "fileno %d\n", fileno(stdout));
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        fprintf(stderr, "fopen %s\n", strerror(errno));
        return 1;
    }
    fputs("file text\n", f);
    int rc = fclose(f);
    fprintf(stderr, "fclose %d %s\n", rc, rc ? strerror(errno) : "");
    void *p = malloc(12345);
    fprintf(stderr, "malloc %s\n", p ? "ok" : "null");
    free(p);
    printf("line two\n");
    return 0;
}
