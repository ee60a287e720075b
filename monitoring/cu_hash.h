/* Chained hash table with text keys or fixed-length byte keys, exported by quenvar for the
 * IDE's other native modules. The record layouts are part of that interface: other modules
 * embed CU_HashTable in their own records and read entries' fields directly. */
#ifndef ZORV_CU_HASH_H
#define ZORV_CU_HASH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CU_EXPORT
#define CU_EXPORT __attribute__((visibility("default")))
#endif

typedef struct CU_HashTable CU_HashTable;
typedef struct CU_HashEntry CU_HashEntry;

struct CU_HashEntry {
    CU_HashEntry *next;    /* next entry of the same chain */
    CU_HashTable *table;   /* owning table */
    CU_HashEntry **bucket; /* chain head holding this entry */
    void *value;           /* NULL when new; freed with free() by the Dealloc operations */
    char key[];            /* text with its terminator, or the table's keyType bytes */
};

#define CU_SMALL_HASH_TABLE 4

struct CU_HashTable {
    CU_HashEntry **buckets; /* points at staticBuckets until the table first grows */
    CU_HashEntry *staticBuckets[CU_SMALL_HASH_TABLE];
    int numBuckets; /* a power of 4 */
    int numEntries;
    int rebuildSize; /* the table grows when numEntries reaches it */
    int downShift;   /* right shift of the byte-key index */
    int mask;        /* numBuckets - 1 */
    int keyType;     /* 0: text keys; N > 0: keys of N bytes */
    CU_HashEntry *(*findProc)(CU_HashTable *table, const char *key);
    CU_HashEntry *(*createProc)(CU_HashTable *table, const char *key, int *newPtr);
};

typedef struct CU_HashSearch {
    CU_HashTable *table;
    int nextIndex;           /* next bucket to visit */
    CU_HashEntry *nextEntry; /* next entry to hand out */
} CU_HashSearch;

/* keyType 0: text keys; N > 0: keys of N bytes. A negative keyType gives a table that finds
 * nothing and creates nothing. */
CU_EXPORT void CU_InitHashTable(CU_HashTable *table, int keyType);
/* Both leave the table alone when the entry is not on its chain. */
CU_EXPORT void CU_DeleteHashEntry(CU_HashEntry *entry);
CU_EXPORT void CU_DeallocHashEntry(CU_HashEntry *entry);
/* Both leave an empty table that finds and creates nothing, until initialised again. */
CU_EXPORT void CU_DeleteHashTable(CU_HashTable *table);
CU_EXPORT void CU_DeallocHashTable(CU_HashTable *table);
CU_EXPORT CU_HashEntry *CU_FirstHashEntry(CU_HashTable *table, CU_HashSearch *search);
CU_EXPORT CU_HashEntry *CU_NextHashEntry(CU_HashSearch *search);
/* A newly malloc'ed text the caller frees, or NULL when memory is exhausted. */
CU_EXPORT char *CU_HashStats(CU_HashTable *table);

static inline CU_HashEntry *CU_FindHashEntry(CU_HashTable *table, const char *key) {
    return table->findProc(table, key);
}

/* *newPtr is 1 when this call made the entry; NULL result: memory exhausted (or a deleted
 * table, or one with a negative keyType, which leave *newPtr untouched). */
static inline CU_HashEntry *CU_CreateHashEntry(CU_HashTable *table, const char *key, int *newPtr) {
    return table->createProc(table, key, newPtr);
}

#ifdef __cplusplus
}

static_assert(sizeof(CU_HashEntry) == 32 && offsetof(CU_HashEntry, value) == 24 &&
                  offsetof(CU_HashEntry, key) == 32,
              "CU_HashEntry layout is exported");
static_assert(sizeof(CU_HashTable) == 80 && offsetof(CU_HashTable, staticBuckets) == 8 &&
                  offsetof(CU_HashTable, numBuckets) == 40 &&
                  offsetof(CU_HashTable, numEntries) == 44 &&
                  offsetof(CU_HashTable, rebuildSize) == 48 &&
                  offsetof(CU_HashTable, downShift) == 52 && offsetof(CU_HashTable, mask) == 56 &&
                  offsetof(CU_HashTable, keyType) == 60 && offsetof(CU_HashTable, findProc) == 64 &&
                  offsetof(CU_HashTable, createProc) == 72,
              "CU_HashTable layout is exported");
static_assert(sizeof(CU_HashSearch) == 24 && offsetof(CU_HashSearch, nextIndex) == 8 &&
                  offsetof(CU_HashSearch, nextEntry) == 16,
              "CU_HashSearch layout is exported");
#endif

#endif /* ZORV_CU_HASH_H */
