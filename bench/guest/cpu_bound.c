/* A CPU-bound guest workload for the back-end benchmark: integer ALU work,
   byte, halfword and word loads and stores, and branches, as a compiler
   emits them for ordinary loops. No multiplication or division. */

#include <stdint.h>

#define BF_SIEVE 2048
#define BF_SORT 48
#define BF_TEXT 512

struct bf_area {
    uint32_t checksum;
    uint32_t round;
    uint32_t primes;
    uint32_t seed;
    uint8_t sieve[BF_SIEVE];
    int32_t sorted[BF_SORT];
    uint16_t text[BF_TEXT];
};

/* A xorshift step: a nonzero state never becomes zero, but a zero state stays zero, so the caller
   must supply a nonzero seed. */
static uint32_t bf_next(uint32_t* s) {
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

static uint32_t bf_sieve(uint8_t* flags) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < BF_SIEVE; ++i) flags[i] = 1;
    /* Entries 0 and 1 keep their flags but are not counted. */
    for (uint32_t i = 2; i < BF_SIEVE; ++i) {
        if (!flags[i]) continue;
        ++count;
        for (uint32_t j = i + i; j < BF_SIEVE; j += i) flags[j] = 0;
    }
    return count;
}

static void bf_sort(int32_t* v, uint32_t* seed) {
    /* The shift leaves 24 bits, so the values run from -4,194,304 to 12,582,911 and the sort
       compares both signs. */
    for (uint32_t i = 0; i < BF_SORT; ++i) v[i] = (int32_t)(bf_next(seed) >> 8) - 0x400000;
    for (uint32_t i = 1; i < BF_SORT; ++i) {
        int32_t x = v[i];
        uint32_t j = i;
        /* Testing j first keeps v[-1] from being read. */
        while (j > 0 && v[j - 1] > x) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

static uint32_t bf_hash(const uint16_t* t, uint32_t n) {
    uint32_t a = 1, b = 0;
    for (uint32_t i = 0; i < n; ++i) {
        a += t[i];
        if (a >= 65521u) a -= 65521u;
        b += a;
        b ^= b >> 11;
        b += b << 3;
    }
    return (b << 16) ^ a;
}

void bf_work(struct bf_area* area) {
    area->round += 1;
    area->primes = bf_sieve(area->sieve);
    if (area->seed == 0) area->seed = 0x2545F491u;
    bf_sort(area->sorted, &area->seed);
    /* 512 is 10 * 48 + 32, so the sorted values are used ten times over and then the first 32
       again; the XOR with i makes the repeats differ. */
    for (uint32_t i = 0, k = 0; i < BF_TEXT; ++i) {
        area->text[i] = (uint16_t)(area->sorted[k] ^ (int32_t)i);
        if (++k == BF_SORT) k = 0;
    }
    /* Folding into the old checksum makes it depend on the earlier rounds too. */
    area->checksum ^= bf_hash(area->text, BF_TEXT) + area->primes + (uint32_t)area->sorted[BF_SORT / 2];
}
