/*
 * Tests the hash table behind cu_hash.h, both through its functions and by reading the fields of
 * its struct. A guard object owns the table during a test and frees what is left at the end, so a
 * value still stored then has to be null or come from malloc. Key type 0 means text keys, and a
 * positive key type is the length in bytes of fixed-size keys. Several tests first fill a table
 * past a growth threshold, because growth gives the entries a new bucket array. The final test
 * runs random operations on the table and on a std::unordered_map and compares the two after each
 * step.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cu_hash.h"

namespace {

// A table that is always torn down, freeing the values the test stored with malloc.
struct Table {
    // Entries point back to this struct and a small table uses the buckets inside it, so a Table
    // is used where it was constructed and is not copied.
    CU_HashTable t;
    explicit Table(int keyType) { CU_InitHashTable(&t, keyType); }
    ~Table() {
        if (t.findProc != nullptr && !deleted)
            CU_DeallocHashTable(&t);
    }
    // Set by a test that has torn the table down itself, so that the destructor leaves it alone.
    // It has to be cleared again after a new CU_InitHashTable, or the new entries would not be
    // freed.
    bool deleted = false;
};

CU_HashEntry *Create(CU_HashTable *t, const char *key, int *isNew = nullptr) {
    // A refused create leaves the flag untouched, so -1 reaches the caller in that case, distinct
    // from 1 for a new entry and 0 for an existing one.
    int flag = -1;
    CU_HashEntry *e = CU_CreateHashEntry(t, key, &flag);
    if (isNew)
        *isNew = flag;
    return e;
}

std::string Key(int i) { return "key" + std::to_string(i); }

using Bytes16 = std::array<char, 16>;

// The two numbers are copied in the machine's byte order, zero bytes included. Byte keys are
// hashed by their sum, so the order has no effect on the bucket.
Bytes16 DevIno(uint64_t dev, uint64_t ino) {
    Bytes16 k;
    std::memcpy(k.data(), &dev, 8);
    std::memcpy(k.data() + 8, &ino, 8);
    return k;
}

TEST(CuHash, FreshTableUsesInlineBuckets) {
    Table table(0);
    EXPECT_EQ(table.t.buckets, table.t.staticBuckets);
    EXPECT_EQ(table.t.numBuckets, 4);
    EXPECT_EQ(table.t.numEntries, 0);
    // Three entries per bucket are allowed: 4 buckets give 12. The mask is the bucket count less
    // one, so an index ANDed with 3 falls in 0 to 3.
    EXPECT_EQ(table.t.rebuildSize, 12);
    EXPECT_EQ(table.t.downShift, 28);
    EXPECT_EQ(table.t.mask, 3);
}

TEST(CuHash, GrowsAtTheThresholds) {
    struct Step {
        int entries, buckets, rebuild, shift;
    };
    // The steps come in pairs, just below a threshold and on it: the 12th entry itself triggers
    // the growth from 4 to 16 buckets. Each growth multiplies the buckets by four and lowers the
    // shift by two. The entry counts must rise, because the loop below only adds.
    const Step steps[] = {{11, 4, 12, 28},   {12, 16, 48, 26},   {47, 16, 48, 26},
                          {48, 64, 192, 24}, {191, 64, 192, 24}, {192, 256, 768, 22}};
    for (int keyType : {0, 16}) {
        Table table(keyType);
        int made = 0;
        for (const Step &s : steps) {
            for (; made < s.entries; ++made) {
                Bytes16 k = DevIno(made, made * 7);
                // Both forms of the key are named locals, so the pointer chosen below stays valid
                // during the call whichever key type is tested.
                std::string text = Key(made);
                ASSERT_NE(Create(&table.t, keyType ? k.data() : text.c_str()), nullptr);
            }
            EXPECT_EQ(table.t.numBuckets, s.buckets) << "after " << s.entries;
            EXPECT_EQ(table.t.rebuildSize, s.rebuild);
            EXPECT_EQ(table.t.downShift, s.shift);
            EXPECT_EQ(table.t.mask, s.buckets - 1);
            EXPECT_EQ(table.t.numEntries, s.entries);
        }
        // Every entry survives the moves and knows its new chain head.
        for (int i = 0; i < made; ++i) {
            Bytes16 k = DevIno(i, i * 7);
            std::string text = Key(i);
            CU_HashEntry *e = CU_FindHashEntry(&table.t, keyType ? k.data() : text.c_str());
            ASSERT_NE(e, nullptr);
            // An entry stores the address of its chain head. If growth did not update it, the
            // address would still point into the old array and fall outside this range.
            EXPECT_GE(e->bucket, table.t.buckets);
            EXPECT_LT(e->bucket, table.t.buckets + table.t.numBuckets);
            // Being in range is not enough: the chain that the entry names must really hold it,
            // since deletion looks for the entry there.
            bool onChain = false;
            for (CU_HashEntry *c = *e->bucket; c; c = c->next)
                onChain |= c == e;
            EXPECT_TRUE(onChain);
        }
    }
}

TEST(CuHash, CreatingAnExistingKeyReturnsTheSameEntry) {
    Table table(0);
    int isNew;
    CU_HashEntry *first = Create(&table.t, "alpha", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(first->value, nullptr);
    EXPECT_EQ(first->table, &table.t);
    EXPECT_STREQ(first->key, "alpha");
    // Stored so that the second create can be seen to keep it. The destructor frees it.
    first->value = std::malloc(4);
    CU_HashEntry *again = Create(&table.t, "alpha", &isNew);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value, first->value);
    EXPECT_EQ(table.t.numEntries, 1);
}

// A sum of zero stays zero through the multiplication and the shift, so the empty key is a valid
// key with a fixed place and not a missing one.
TEST(CuHash, EmptyTextKeyHashesToBucketZero) {
    Table table(0);
    CU_HashEntry *e = Create(&table.t, "");
    EXPECT_EQ(e->bucket, &table.t.buckets[0]);
    EXPECT_EQ(CU_FindHashEntry(&table.t, ""), e);
    EXPECT_EQ(CU_FindHashEntry(&table.t, "x"), nullptr);
}

TEST(CuHash, ByteKeysWithEqualSumsShareABucketButStayApart) {
    Table table(4);
    const char a[4] = {1, 2, 3, 4}, b[4] = {4, 3, 2, 1}, c[4] = {10, 0, 0, 0};
    CU_HashEntry *ea = Create(&table.t, a), *eb = Create(&table.t, b), *ec = Create(&table.t, c);
    // The three keys sum to 10, and 10 * 1103515245 shifted right by 28 is 41, which the mask 3
    // turns into bucket 1. Only a comparison of the bytes themselves can then tell the keys apart.
    EXPECT_EQ(ea->bucket, eb->bucket);
    EXPECT_EQ(ea->bucket, ec->bucket);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(CU_FindHashEntry(&table.t, a), ea);
    EXPECT_EQ(CU_FindHashEntry(&table.t, b), eb);
    EXPECT_EQ(CU_FindHashEntry(&table.t, c), ec);
    // Bytes are summed as signed values: 0xFF counts as -1.
    const char d[4] = {static_cast<char>(0xFF), 11, 0, 0};
    EXPECT_EQ(Create(&table.t, d)->bucket, ea->bucket);
}

class DeleteWhileIterating : public ::testing::TestWithParam<int> {};

TEST_P(DeleteWhileIterating, VisitsEveryOtherEntryOnce) {
    const int n = GetParam();
    Table table(0);
    for (int i = 0; i < n; ++i)
        Create(&table.t, Key(i).c_str())->value = std::malloc(1);
    std::set<std::string> seen;
    CU_HashSearch search;
    int visited = 0;
    // The search must already hold its next position when it hands out an entry, because the body
    // may free that entry before CU_NextHashEntry is called.
    for (CU_HashEntry *e = CU_FirstHashEntry(&table.t, &search); e; e = CU_NextHashEntry(&search)) {
        ++visited;
        // The key is copied into the set before the entry can be freed below. A failed insert
        // means that the same entry was visited twice.
        EXPECT_TRUE(seen.insert(e->key).second) << e->key;
        if (visited % 2)
            CU_DeallocHashEntry(e);  // delete every other entry just handed out
    }
    EXPECT_EQ(visited, n);
    // The odd visits are deleted, so the rounding goes down: of 11 entries the visits 1, 3, 5, 7,
    // 9 and 11 remove six, and 11 / 2 = 5 remain.
    EXPECT_EQ(table.t.numEntries, n / 2);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(seen.count(Key(i)), 1u);
}

// The values lie around the thresholds 12 and 48, and 200 is past the one at 192. With 0 the loop
// body must not run at all.
INSTANTIATE_TEST_SUITE_P(AroundGrowth, DeleteWhileIterating,
                         ::testing::Values(0, 1, 11, 12, 13, 47, 48, 49, 200));

class DeletedTable : public ::testing::TestWithParam<bool> {};

// Runs once with CU_DeallocHashTable, which frees the values too, and once with the values and
// entries removed by hand before CU_DeleteHashTable.
TEST_P(DeletedTable, IsEmptyAndFindsAndCreatesNothing) {
    const bool dealloc = GetParam();
    Table table(0);
    Create(&table.t, "a")->value = std::malloc(1);
    for (int i = 0; i < 20; ++i)
        Create(&table.t, Key(i).c_str())->value = std::malloc(1);
    ASSERT_NE(table.t.buckets, table.t.staticBuckets);  // grown: deleting frees the array
    for (int round = 0; round < 2; ++round) {           // a second delete frees nothing
        if (dealloc) {
            CU_DeallocHashTable(&table.t);
        } else {
            // The search starts afresh on each pass, so the entry just deleted is never used to
            // find the next. The value is freed first, as its pointer is lost with the entry. In
            // the second round the deleted table yields no entry and the body is skipped.
            for (CU_HashSearch s; CU_HashEntry *e = CU_FirstHashEntry(&table.t, &s);) {
                std::free(e->value);
                CU_DeleteHashEntry(e);
            }
            CU_DeleteHashTable(&table.t);
        }
    }
    table.deleted = true;
    EXPECT_EQ(table.t.buckets, table.t.staticBuckets);
    EXPECT_EQ(table.t.numBuckets, 4);
    EXPECT_EQ(table.t.numEntries, 0);
    CU_HashSearch search;
    EXPECT_EQ(CU_FirstHashEntry(&table.t, &search), nullptr);
    char *text = CU_HashStats(&table.t);
    // The compared prefix is 30 characters long, newline included, so just the first line of the
    // text is checked.
    EXPECT_EQ(std::strncmp(text, "0 entries in table, 4 buckets\n", 30), 0) << text;
    std::free(text);
    EXPECT_EQ(CU_FindHashEntry(&table.t, "a"), nullptr);
    // The library is called directly here, with a marker of 7, to show that a refused create does
    // not write to the flag.
    int flag = 7;
    EXPECT_EQ(CU_CreateHashEntry(&table.t, "b", &flag), nullptr);
    EXPECT_EQ(flag, 7);
    // A deleted table may be initialised again.
    CU_InitHashTable(&table.t, 0);
    table.deleted = false;
    EXPECT_NE(Create(&table.t, "b"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DeleteAndDealloc, DeletedTable, ::testing::Bool());

TEST(CuHash, DeleteEntryLeavesTheValueToTheCaller) {
    Table table(0);
    CU_HashEntry *e = Create(&table.t, "k");
    char value[1];
    e->value = value;  // not heap memory: freeing it would be caught by the sanitizer
    // The entry has to leave the table before the test ends, because the destructor would pass the
    // stack array to free.
    CU_DeleteHashEntry(e);
    EXPECT_EQ(table.t.numEntries, 0);
    EXPECT_EQ(CU_FindHashEntry(&table.t, "k"), nullptr);
}

TEST(CuHash, AnEntryNotOnItsChainLeavesTheTableAlone) {
    Table table(0);
    CU_HashEntry *real = Create(&table.t, "k");
    Create(&table.t, "o");  // same bucket as "k": the chain is walked past it
    ASSERT_EQ(CU_FindHashEntry(&table.t, "o")->bucket, real->bucket);
    // What a second delete of the same entry looks like to the table: an entry that names
    // this table and chain but is no longer on it.
    const size_t size = sizeof(CU_HashEntry) + 2;
    auto *stale = static_cast<CU_HashEntry *>(std::malloc(size));
    std::memcpy(stale, real, size);
    // Neither call may unlink or free anything, as the copy's address is not on the chain. The
    // count must stay at 2, and the copy is freed by the test itself.
    CU_DeleteHashEntry(stale);
    CU_DeallocHashEntry(stale);
    EXPECT_EQ(table.t.numEntries, 2);
    EXPECT_EQ(CU_FindHashEntry(&table.t, "k"), real);
    EXPECT_NE(CU_FindHashEntry(&table.t, "o"), nullptr);
    std::free(stale);  // still ours: the table did not free it
}

TEST(CuHash, NegativeKeySizeMakesARefusingTable) {
    for (int keyType : {-1, -16, INT_MIN}) {
        Table table(keyType);
        EXPECT_EQ(table.t.buckets, table.t.staticBuckets);
        EXPECT_EQ(table.t.numEntries, 0);
        const char key[32] = {1, 2, 3};
        int flag = 7;
        EXPECT_EQ(CU_CreateHashEntry(&table.t, key, &flag), nullptr) << keyType;
        EXPECT_EQ(flag, 7);
        EXPECT_EQ(CU_FindHashEntry(&table.t, key), nullptr);
        CU_HashSearch search;
        EXPECT_EQ(CU_FirstHashEntry(&table.t, &search), nullptr);
        EXPECT_EQ(table.t.numEntries, 0);
    }
}

// The byte-key index as it has always been computed: the signed bytes summed, the sum taken
// modulo 2**32 as a signed 32-bit number (the same sum wherever it fits), scrambled and shifted.
int ReferenceIndex(const char *key, size_t size, const CU_HashTable &t) {
    // A 64-bit sum cannot overflow for the key sizes used here, so the wrap to 32 bits happens in
    // one place, below.
    int64_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += static_cast<signed char>(key[i]);
    const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
    // The product of a 32-bit number and the multiplier fits in 64 bits, and the right shift keeps
    // the sign. For a sum of -7 and a shift of 28 the result is -29, and -29 & 3 is bucket 3.
    return static_cast<int>(
        static_cast<uint32_t>((static_cast<int64_t>(wrapped) * 1103515245) >> t.downShift) &
        static_cast<uint32_t>(t.mask));
}

// Valid for the present bucket array only: after a growth the same entry usually has another
// index, so it is computed anew at each check.
int IndexOf(const CU_HashTable &t, const CU_HashEntry *e) {
    return static_cast<int>(e->bucket - t.buckets);
}

TEST(CuHash, ByteKeysKeepTheirBuckets) {
    // Buckets that these keys have always had, in tables of 4, 16, 64 and 256 buckets.
    const std::pair<Bytes16, std::array<int, 4>> known[] = {
        {DevIno(0, 0), {0, 0, 0, 0}},
        {DevIno(2049, 131), {3, 12, 50, 200}},
        {DevIno(64769, 9175041), {3, 12, 48, 193}},
        {DevIno(1, ~0ull), {3, 12, 51, 206}},
        {DevIno(0x7f7f7f7f7f7f7f7full, 0x7f7f7f7f7f7f7f7full), {1, 5, 22, 88}},
        {DevIno(0x8080808080808080ull, 0x8080808080808080ull), {0, 3, 13, 54}},
        {DevIno(0x0123456789abcdefull, 0xfedcba9876543210ull), {3, 12, 49, 199}},
        {DevIno(42, 1ull << 40), {0, 3, 12, 49}},
    };
    // Filling to 0, 12, 48 or 192 entries brings the table to 4, 16, 64 or 256 buckets. The one
    // key added afterwards does not reach the next threshold.
    const int fillers[] = {0, 12, 48, 192};
    for (int size = 0; size < 4; ++size) {
        for (const auto &[key, buckets] : known) {
            Table table(16);
            for (int i = 0; i < fillers[size]; ++i)
                Create(&table.t, DevIno(1000 + i, 77).data());
            ASSERT_EQ(table.t.numBuckets, 4 << (2 * size));
            EXPECT_EQ(IndexOf(table.t, Create(&table.t, key.data())), buckets[size]) << size;
        }
    }

    // Random keys of many lengths, after every growth, against the reference.
    std::mt19937 rng(7);
    for (int keyType : {1, 3, 16, 255}) {
        Table table(keyType);
        std::vector<std::string> keys;
        for (int i = 0; i < 300; ++i) {
            std::string key(static_cast<size_t>(keyType), '\0');
            for (char &c : key)
                c = static_cast<char>(rng());
            int isNew;
            Create(&table.t, key.data(), &isNew);
            // One-byte keys have 256 possible values, so 300 draws must repeat some. Just the
            // first of equal keys is recorded.
            if (isNew)
                keys.push_back(key);
            for (const std::string &k : keys) {
                CU_HashEntry *e = CU_FindHashEntry(&table.t, k.data());
                ASSERT_NE(e, nullptr);
                ASSERT_EQ(IndexOf(table.t, e), ReferenceIndex(k.data(), k.size(), table.t))
                    << keyType;
            }
        }
    }
}

TEST(CuHash, ByteKeysOfManyMegabytes) {
    // 127 * 16909320 is the largest sum that fits; the others leave the 32-bit range.
    struct Case {
        int size;
        char byte;
        int bucket;  // -1: the reference's
    };
    // 127 * 16909320 is 2147483640, seven below the 32-bit limit. 127 * 17000000 is 2159000000,
    // which wraps to -2135967296, and -128 * 17000000 wraps to 2118967296.
    const Case cases[] = {{16909320, 127, 3}, {17000000, 127, -1}, {17000000, -128, -1}};
    for (const Case &c : cases) {
        Table table(c.size);
        std::string key(static_cast<size_t>(c.size), c.byte);
        CU_HashEntry *e = Create(&table.t, key.data());
        ASSERT_NE(e, nullptr);
        const int want = c.bucket >= 0 ? c.bucket : ReferenceIndex(key.data(), key.size(), table.t);
        EXPECT_EQ(IndexOf(table.t, e), want) << c.size;
        EXPECT_EQ(CU_FindHashEntry(&table.t, key.data()), e);
        // One changed byte among millions must make the lookup fail.
        key[0] = 0;
        EXPECT_EQ(CU_FindHashEntry(&table.t, key.data()), nullptr);
    }
}

TEST(CuHash, StatisticsText) {
    Table table(0);
    // "a" (97) and "e" (101) share bucket 1; "b" and "c" go to buckets 2 and 3.
    for (const char *k : {"a", "b", "c", "e"})
        Create(&table.t, k);
    char *text = CU_HashStats(&table.t);
    ASSERT_NE(text, nullptr);
    // The average is the mean position of an entry in its chain: (1 + 2 + 1 + 1) / 4 = 1.25,
    // printed with one decimal as 1.2.
    EXPECT_STREQ(text,
                 "4 entries in table, 4 buckets\n"
                 "number of buckets with 0 entries: 1\n"
                 "number of buckets with 1 entries: 2\n"
                 "number of buckets with 2 entries: 1\n"
                 "number of buckets with 3 entries: 0\n"
                 "number of buckets with 4 entries: 0\n"
                 "number of buckets with 5 entries: 0\n"
                 "number of buckets with 6 entries: 0\n"
                 "number of buckets with 7 entries: 0\n"
                 "number of buckets with 8 entries: 0\n"
                 "number of buckets with 9 entries: 0\n"
                 "number of buckets with 10 or more entries: 0\n"
                 "average search distance for entry: 1.2");
    std::free(text);
}

TEST(CuHash, StatisticsOfLongChainsAndOfAnEmptyTable) {
    Table table(4);
    // Eleven keys with one byte sum share one bucket: counted as "10 or more".
    for (char i = 0; i < 11; ++i) {
        const char k[4] = {i, static_cast<char>(20 - i), 0, 0};
        Create(&table.t, k);
    }
    char *text = CU_HashStats(&table.t);
    EXPECT_NE(std::strstr(text, "number of buckets with 10 or more entries: 1\n"), nullptr);
    // Positions 1 to 11 add up to 66, and 66 / 11 is 6.0.
    EXPECT_NE(std::strstr(text, "average search distance for entry: 6.0"), nullptr);
    std::free(text);

    Table empty(0);
    text = CU_HashStats(&empty.t);
    const char *average = std::strstr(text, "average search distance for entry: ");
    ASSERT_NE(average, nullptr);
    // Zero entries make the average 0 / 0. Searching for the letters accepts a sign in front,
    // which differs between C libraries.
    EXPECT_NE(std::strstr(average, "nan"), nullptr) << text;
    std::free(text);
}

TEST(CuHash, AgreesWithUnorderedMap) {
    std::mt19937 rng(20261231);
    for (int keyType : {0, 16}) {
        Table table(keyType);
        std::unordered_map<std::string, int> model;
        for (int step = 0; step < 20000; ++step) {
            // With just 600 ids over 20000 steps, keys are created, found and deleted again and
            // again.
            int id = static_cast<int>(rng() % 600);
            std::string text = "p/" + std::to_string(id);
            Bytes16 bytes = DevIno(id % 5, static_cast<uint64_t>(id) * 2654435761u);
            // The length is given explicitly because the 16 bytes contain zeros, at which a plain
            // C string would end.
            std::string modelKey = keyType ? std::string(bytes.data(), 16) : text;
            const char *key = keyType ? bytes.data() : text.c_str();
            switch (rng() % 3) {
            case 0: {
                int isNew;
                CU_HashEntry *e = Create(&table.t, key, &isNew);
                ASSERT_EQ(isNew, model.count(modelKey) ? 0 : 1);
                // An existing entry keeps its old value, so the model is changed only when the key
                // is new.
                if (isNew) {
                    e->value = std::malloc(sizeof(int));
                    model[modelKey] = step;
                    *static_cast<int *>(e->value) = step;
                }
                break;
            }
            case 1: {
                CU_HashEntry *e = CU_FindHashEntry(&table.t, key);
                auto it = model.find(modelKey);
                ASSERT_EQ(e != nullptr, it != model.end());
                if (e) {
                    ASSERT_EQ(*static_cast<int *>(e->value), it->second);
                }
                break;
            }
            default: {
                CU_HashEntry *e = CU_FindHashEntry(&table.t, key);
                // The erase runs inside the comparison: it removes the key from the model and
                // tells whether it was there, which must match the lookup.
                ASSERT_EQ(e != nullptr, model.erase(modelKey) == 1);
                if (e)
                    CU_DeallocHashEntry(e);
            }
            }
            ASSERT_EQ(table.t.numEntries, static_cast<int>(model.size()));
        }
        size_t iterated = 0;
        CU_HashSearch search;
        for (CU_HashEntry *e = CU_FirstHashEntry(&table.t, &search); e;
             e = CU_NextHashEntry(&search))
            ++iterated;
        EXPECT_EQ(iterated, model.size());
    }
}

}  // namespace
