/* A plain C host with no interpreter: binds quenvar to a stand-in free-threading library, then
 * hands the borrow rule objects with a free-threading head (a local and a shared count) and
 * prints, per case, whether the attribute was lent and the local count left afterwards:
 *   accessor_host QUENVAR FAKE_LIB  ->  lines "<case> borrowed|refused <local count>" */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    uint64_t ob_tid;
    uint16_t ob_flags;
    uint8_t ob_mutex;
    uint8_t ob_gc_bits;
    uint32_t ob_ref_local;
    int64_t ob_ref_shared;
    void *ob_type;
} FtHead;

/* Trace-refs builds put two list links in front of the head. */
typedef struct {
    void *next, *prev;
    FtHead head;
} FtObject;

static int trace_refs;
static FtObject value, name;

static FtHead *head_of(void *obj) { return trace_refs ? &((FtObject *)obj)->head : (FtHead *)obj; }
static void *object_of(FtObject *o) { return trace_refs ? (void *)o : (void *)&o->head; }

#define IMMORTAL_LOCAL UINT32_MAX

static void incref(void *obj) {
    FtHead *h = head_of(obj);
    if (h->ob_ref_local != IMMORTAL_LOCAL)
        h->ob_ref_local++;
}
static void decref(void *obj) {
    FtHead *h = head_of(obj);
    if (h->ob_ref_local != IMMORTAL_LOCAL)
        h->ob_ref_local--;
}
static void *get_attr(void *obj, void *attr_name) {
    (void)obj;
    (void)attr_name;
    void *v = object_of(&value);
    incref(v); /* a new reference */
    return v;
}
static void *from_string(const char *text) {
    (void)text;
    return object_of(&name);
}
static void clear_error(void) {}

static void *need(void *lib, const char *sym) {
    void *p = dlsym(lib, sym);
    if (!p) {
        printf("missing %s\n", sym);
        exit(3);
    }
    return p;
}

static void set_word(uint64_t *words, int w, void *fn) { memcpy(&words[w], &fn, sizeof fn); }

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 3)
        return 2;
    void *quenvar = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!quenvar) {
        printf("dlopen failed: %s\n", dlerror());
        return 2;
    }
    int (*init_dll)(const char *) =
        (int (*)(const char *))need(quenvar, "XPy_InitializeWithDllPtr");
    void *(*borrow_code_name)(void *) = (void *(*)(void *))need(quenvar, "borrow_code_name");
    uint64_t *words = (uint64_t *)need(quenvar, "global_XPy_C_API_Data");
    printf("init %d\n", init_dll(argv[2]));
    int64_t refcnt_offset, type_offset;
    memcpy(&refcnt_offset, &words[5], 8);
    memcpy(&type_offset, &words[6], 8);
    printf("offsets %lld %lld\n", (long long)refcnt_offset, (long long)type_offset);
    trace_refs = type_offset == 40;

    set_word(words, 31, (void *)decref);       /* Py_DecRef */
    set_word(words, 34, (void *)incref);       /* Py_IncRef */
    set_word(words, 64, (void *)clear_error);  /* PyErr_Clear */
    set_word(words, 135, (void *)get_attr);    /* PyObject_GetAttr */
    set_word(words, 201, (void *)from_string); /* PyUnicode_FromString */

    static const struct {
        const char *label;
        uint32_t local;
        int64_t shared;
    } cases[] = {
        {"only-the-fetched-one", 0, 0},
        {"held-locally", 1, 0},
        {"held-by-another-thread", 0, 1 << 2},
        {"shared-merged-flag-only", 0, 1}, /* the low two bits are flags, not references */
        {"immortal", IMMORTAL_LOCAL, 0},
    };
    void *code = object_of(&name);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        memset(&value, 0, sizeof value);
        value.head.ob_ref_local = cases[i].local;
        value.head.ob_ref_shared = cases[i].shared;
        void *got = borrow_code_name(code);
        printf("%s %s %lu\n", cases[i].label, got ? "borrowed" : "refused",
               (unsigned long)value.head.ob_ref_local);
    }
    return 0;
}
