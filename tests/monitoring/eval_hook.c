/* A frame-evaluation hook that counts its calls and hands every frame on to the hook it
 * replaced. The same code serves the two- and three-argument hook forms: extra argument
 * registers are passed through untouched. */
typedef void *(*EvalFn)(void *, void *, long);

static EvalFn g_next;
static long g_calls;

#define HOOK_EXPORT __attribute__((visibility("default")))

HOOK_EXPORT void xpy_hook_set_next(void *next) { g_next = (EvalFn)next; }

HOOK_EXPORT long xpy_hook_calls(void) { return g_calls; }

HOOK_EXPORT void *xpy_hook_forward(void *a, void *b, long c) {
    ++g_calls;
    return g_next(a, b, c);
}
