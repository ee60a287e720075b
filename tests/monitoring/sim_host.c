/* A plain C host with no interpreter: loads quenvar and drives its start-up against a stand-in
 * interpreter library, printing each result on stdout. Actions run in argument order:
 *   dll=PATH  the library name for initdll        initdll  XPy_InitializeWithDllPtr(dll)
 *   init      XPy_Initialize()                     nulldll  XPy_InitializeWithDllPtr(NULL)
 *   log=PATH  binding log to a new file            failswitch=N  XPy_DbgSetFailOnImport(N)
 *   pending   an exception pending in the fake     loaded   is the fake still loaded
 *   sym=NAME  address of NAME in the fake          words    all 241 record words
 *   range     address range of quenvar's code and data
 *   call=W:K  call word W with null arguments; K is its result: int, ssize, ptr or void */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void *quenvar;
static const char *dll;

static void *need(const char *name) {
    void *p = dlsym(quenvar, name);
    if (!p) {
        printf("missing %s\n", name);
        exit(3);
    }
    return p;
}

static void *fake_handle(void) { return dll ? dlopen(dll, RTLD_LAZY | RTLD_NOLOAD) : NULL; }

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 2)
        return 2;
    quenvar = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!quenvar) {
        printf("dlopen failed: %s\n", dlerror());
        return 2;
    }
    int (*init)(void) = (int (*)(void))need("XPy_Initialize");
    int (*init_dll)(const char *) = (int (*)(const char *))need("XPy_InitializeWithDllPtr");
    int (*fail_switch)(int) = (int (*)(int))need("XPy_DbgSetFailOnImport");
    int (*set_log)(int, int64_t) = (int (*)(int, int64_t))need("XPy_SetDPrintfNativeFile");
    uint64_t *words = (uint64_t *)need("global_XPy_C_API_Data");

    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "dll=", 4) == 0) {
            dll = a + 4;
        } else if (strcmp(a, "initdll") == 0) {
            printf("initdll %d\n", init_dll(dll));
        } else if (strcmp(a, "nulldll") == 0) {
            printf("nulldll %d\n", init_dll(NULL));
        } else if (strcmp(a, "init") == 0) {
            printf("init %d\n", init());
        } else if (strncmp(a, "log=", 4) == 0) {
            int fd = open(a + 4, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            printf("log %d\n", set_log(fd, 0));
        } else if (strncmp(a, "failswitch=", 11) == 0) {
            printf("failswitch %d\n", fail_switch(atoi(a + 11)));
        } else if (strcmp(a, "pending") == 0) {
            void *h = fake_handle();
            void (*set_pending)(int) = h ? (void (*)(int))dlsym(h, "fake_set_pending") : NULL;
            if (set_pending)
                set_pending(1);
            printf("pending %d\n", set_pending != NULL);
        } else if (strcmp(a, "loaded") == 0) {
            printf("loaded %d\n", fake_handle() != NULL);
        } else if (strncmp(a, "sym=", 4) == 0) {
            void *h = fake_handle();
            printf("sym %s %lu\n", a + 4, (unsigned long)(uintptr_t)(h ? dlsym(h, a + 4) : NULL));
        } else if (strcmp(a, "words") == 0) {
            for (int w = 0; w < 241; ++w)
                printf("word %d %llu\n", w, (unsigned long long)words[w]);
        } else if (strncmp(a, "call=", 5) == 0) {
            int w = atoi(a + 5);
            const char *kind = strchr(a, ':');
            void *fn = w >= 29 && w < 241 ? (void *)(uintptr_t)words[w] : NULL;
            if (!fn || !kind) {
                printf("call %d unbound\n", w);
            } else if (strcmp(kind, ":int") == 0) {
                printf("call %d %d\n", w, ((int (*)(void *, void *, void *))fn)(NULL, NULL, NULL));
            } else if (strcmp(kind, ":ssize") == 0) {
                printf("call %d %ld\n", w,
                       (long)((ssize_t(*)(void *, void *, void *))fn)(NULL, NULL, NULL));
            } else if (strcmp(kind, ":ptr") == 0) {
                printf("call %d %lu\n", w,
                       (unsigned long)(uintptr_t)((void *(*)(void *, void *, void *))fn)(NULL, NULL,
                                                                                         NULL));
            } else {
                ((void (*)(void *, void *, void *))fn)(NULL, NULL, NULL);
                printf("call %d done\n", w);
            }
        } else if (strcmp(a, "range") == 0) {
            FILE *maps = fopen("/proc/self/maps", "r");
            char line[4096];
            while (maps && fgets(line, sizeof line, maps))
                if (strstr(line, "/quenvar.so")) {
                    unsigned long lo, hi;
                    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2)
                        printf("range %lu %lu\n", lo, hi);
                }
            if (maps)
                fclose(maps);
        } else {
            printf("unknown action %s\n", a);
            return 2;
        }
    }
    return 0;
}
