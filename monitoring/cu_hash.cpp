// The chained hash table that quenvar exports: text keys or fixed-length byte keys, four inline
// buckets to start with and a bucket array that grows fourfold, and a deleted table that stays
// safe to use (it finds nothing and makes nothing). No interpreter is involved.
#include "cu_hash.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kInitialRebuildSize = 3 * CU_SMALL_HASH_TABLE;
constexpr int kInitialDownShift = 28;

uint32_t TextIndex(const CU_HashTable *t, const char *key) noexcept {
    uint32_t h = 0;
    for (const signed char *p = reinterpret_cast<const signed char *>(key); *p; ++p)
        h += (h << 3) + static_cast<uint32_t>(static_cast<int>(*p));
    return h & static_cast<uint32_t>(t->mask);
}

uint32_t BytesIndex(const CU_HashTable *t, const char *key) noexcept {
    // The bytes are summed as signed values in 32 bits; unsigned arithmetic makes a sum that
    // leaves that range (keys of many megabytes) wrap instead of overflowing, and gives every
    // other key the bucket it always had.
    uint32_t sum = 0;
    for (int i = 0; i < t->keyType; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    int64_t scrambled =
        (static_cast<int64_t>(static_cast<int32_t>(sum)) * 1103515245) >> t->downShift;
    return static_cast<uint32_t>(scrambled) & static_cast<uint32_t>(t->mask);
}

uint32_t IndexOf(const CU_HashTable *t, const char *key) noexcept {
    return t->keyType == 0 ? TextIndex(t, key) : BytesIndex(t, key);
}

size_t KeySize(const CU_HashTable *t, const char *key) noexcept {
    return t->keyType == 0 ? std::strlen(key) + 1 : static_cast<size_t>(t->keyType);
}

CU_HashEntry *FindIn(CU_HashTable *t, const char *key, uint32_t index) noexcept {
    CU_HashEntry *e = t->buckets[index];
    if (t->keyType == 0) {
        // strcmp, not memcmp: a stored key may be shorter than the one looked up.
        while (e && std::strcmp(e->key, key) != 0)
            e = e->next;
    } else {
        while (e && std::memcmp(e->key, key, static_cast<size_t>(t->keyType)) != 0)
            e = e->next;
    }
    return e;
}

CU_HashEntry *Find(CU_HashTable *t, const char *key) noexcept {
    return FindIn(t, key, IndexOf(t, key));
}

// Quadruples the bucket array; when memory is short the table stays as it is and usable.
void Grow(CU_HashTable *t) noexcept {
    int oldCount = t->numBuckets;
    CU_HashEntry **oldBuckets = t->buckets;
    auto **fresh = static_cast<CU_HashEntry **>(
        std::calloc(static_cast<size_t>(oldCount) * 4, sizeof(CU_HashEntry *)));
    if (!fresh)
        return;
    t->buckets = fresh;
    t->numBuckets *= 4;
    t->rebuildSize *= 4;
    t->downShift -= 2;
    t->mask = t->mask * 4 + 3;
    for (int i = 0; i < oldCount; ++i) {
        for (CU_HashEntry *e = oldBuckets[i], *next; e; e = next) {
            next = e->next;
            CU_HashEntry **head = &t->buckets[IndexOf(t, e->key)];
            e->next = *head;
            e->bucket = head;
            *head = e;
        }
    }
    if (oldBuckets != t->staticBuckets)
        std::free(oldBuckets);
}

CU_HashEntry *Create(CU_HashTable *t, const char *key, int *newPtr) noexcept {
    uint32_t index = IndexOf(t, key);
    if (CU_HashEntry *found = FindIn(t, key, index)) {
        *newPtr = 0;
        return found;
    }
    *newPtr = 1;
    size_t size = KeySize(t, key);
    auto *e = static_cast<CU_HashEntry *>(std::malloc(offsetof(CU_HashEntry, key) + size));
    if (!e)
        return nullptr;
    CU_HashEntry **head = &t->buckets[index];
    e->bucket = head;
    e->value = nullptr;
    e->table = t;
    std::memcpy(e->key, key, size);
    e->next = *head;
    *head = e;
    if (++t->numEntries >= t->rebuildSize)
        Grow(t);
    return e;
}

// The procedures of a deleted table, and of one initialised with a key size it cannot have.
CU_HashEntry *RefusingFind(CU_HashTable *, const char *) noexcept { return nullptr; }
CU_HashEntry *RefusingCreate(CU_HashTable *, const char *, int *) noexcept { return nullptr; }

// The empty table of four inline buckets; `keyType` and the procedures are left to the caller.
void MakeEmpty(CU_HashTable *t) noexcept {
    t->buckets = t->staticBuckets;
    for (CU_HashEntry *&b : t->staticBuckets)
        b = nullptr;
    t->numBuckets = CU_SMALL_HASH_TABLE;
    t->numEntries = 0;
    t->rebuildSize = kInitialRebuildSize;
    t->downShift = kInitialDownShift;
    t->mask = CU_SMALL_HASH_TABLE - 1;
}

// False when the entry is not on its chain (a second delete of the same entry, a stale
// copy): the table is then left as it is.
bool Unlink(CU_HashEntry *entry) noexcept {
    for (CU_HashEntry **link = entry->bucket; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            entry->table->numEntries--;
            return true;
        }
    }
    return false;
}

void FreeEntries(CU_HashTable *t, bool freeValues) noexcept {
    for (int i = 0; i < t->numBuckets; ++i) {
        for (CU_HashEntry *e = t->buckets[i], *next; e; e = next) {
            next = e->next;
            if (freeValues)
                std::free(e->value);
            std::free(e);
        }
    }
    if (t->buckets != t->staticBuckets)
        std::free(t->buckets);
    // Nothing of the table points into freed memory any more: iteration and the statistics
    // see an empty table, and a second delete frees nothing.
    MakeEmpty(t);
    t->findProc = RefusingFind;
    t->createProc = RefusingCreate;
}

}  // namespace

extern "C" {

void CU_InitHashTable(CU_HashTable *table, int keyType) {
    MakeEmpty(table);
    table->keyType = keyType;
    // A negative key size has no keys: such a table finds nothing and makes no entry, rather
    // than allocating an entry of a wrapped-around size.
    const bool usable = keyType >= 0;
    table->findProc = usable ? Find : RefusingFind;
    table->createProc = usable ? Create : RefusingCreate;
}

void CU_DeleteHashEntry(CU_HashEntry *entry) {
    if (Unlink(entry))
        std::free(entry);
}

void CU_DeallocHashEntry(CU_HashEntry *entry) {
    if (!Unlink(entry))
        return;
    std::free(entry->value);
    std::free(entry);
}

void CU_DeleteHashTable(CU_HashTable *table) { FreeEntries(table, false); }

void CU_DeallocHashTable(CU_HashTable *table) { FreeEntries(table, true); }

CU_HashEntry *CU_FirstHashEntry(CU_HashTable *table, CU_HashSearch *search) {
    search->table = table;
    search->nextIndex = 0;
    search->nextEntry = nullptr;
    return CU_NextHashEntry(search);
}

CU_HashEntry *CU_NextHashEntry(CU_HashSearch *search) {
    CU_HashTable *t = search->table;
    while (!search->nextEntry) {
        if (search->nextIndex >= t->numBuckets)
            return nullptr;
        search->nextEntry = t->buckets[search->nextIndex++];
    }
    CU_HashEntry *e = search->nextEntry;
    search->nextEntry = e->next;
    return e;
}

char *CU_HashStats(CU_HashTable *table) {
    constexpr int kCounted = 10;
    int counts[kCounted] = {};
    int overflow = 0;
    double average = 0.0;
    for (int i = 0; i < table->numBuckets; ++i) {
        int j = 0;
        for (CU_HashEntry *e = table->buckets[i]; e; e = e->next)
            ++j;
        if (j < kCounted) {
            counts[j]++;
        } else {
            overflow++;
        }
        // An empty table gives 0/0: the average is not a number, as it should read.
        average += (static_cast<double>(j) / table->numEntries) * (j + 1) / 2.0;
    }
    constexpr size_t kSize = 900;
    char *text = static_cast<char *>(std::malloc(kSize));
    if (!text)
        return nullptr;
    size_t used = std::snprintf(text, kSize, "%d entries in table, %d buckets\n", table->numEntries,
                                table->numBuckets);
    for (int j = 0; j < kCounted; ++j)
        used += std::snprintf(text + used, kSize - used, "number of buckets with %d entries: %d\n",
                              j, counts[j]);
    used += std::snprintf(text + used, kSize - used,
                          "number of buckets with %d or more entries: %d\n", kCounted, overflow);
    std::snprintf(text + used, kSize - used, "average search distance for entry: %.1f", average);
    return text;
}

}  // extern "C"
