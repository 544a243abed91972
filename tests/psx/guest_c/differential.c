/* The same source runs on the guest CPU and natively; the results must
   agree word for word. It leans on what compilers emit for ordinary code:
   signed and unsigned arithmetic, division, 64-bit products, narrow and
   unaligned accesses, jump tables, function pointers and recursion. */

#include <stdint.h>

#ifdef __mips__
/* A freestanding guest build has no C library, yet the compiler may call memset and memcpy for
   code that never names them. */
void* memset(void* d, int c, unsigned n) {
    unsigned char* p = (unsigned char*)d;
    while (n--) *p++ = (unsigned char)c;
    return d;
}
void* memcpy(void* d, const void* s, unsigned n) {
    unsigned char* p = (unsigned char*)d;
    const unsigned char* q = (const unsigned char*)s;
    while (n--) *p++ = *q++;
    return d;
}
#endif

/* Slots 0-7 hold one folded result per section, 8-47 the sorted values and 48-87 the clamped sums;
   88-95 stay zero. */
#define BF_RESULTS 96

/* Wraps modulo 2^32. Every section draws from one shared state, so an added or removed draw
   changes all later results. */
static uint32_t bf_next(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

static int32_t bf_fib(int32_t n) { return n < 2 ? n : bf_fib(n - 1) + bf_fib(n - 2); }

static uint32_t bf_op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t bf_op_xor(uint32_t a, uint32_t b) { return a ^ (b >> 3); }
/* Forcing the multiplier odd keeps the product reversible modulo 2^32, so earlier results are not
   multiplied away. */
static uint32_t bf_op_mul(uint32_t a, uint32_t b) { return a * (b | 1u); }
static uint32_t (*const bf_ops[3])(uint32_t, uint32_t) = {bf_op_add, bf_op_xor, bf_op_mul};

static uint32_t bf_classify(uint32_t v) {
    switch (v % 9u) {
    case 0: return v ^ 0x1111u;
    case 1: return v + 17u;
    case 2: return v << 3;
    case 3: return v >> 5;
    case 4: return ~v;
    case 5: return v * 3u;
    /* Relies on right shifts of negative values copying the sign bit, which both compilers must
       do. */
    case 6: return (uint32_t)((int32_t)v >> 7);
    case 7: return v - 0x12345u;
    default: return v | 0x80000000u;
    }
}

/* Elements are 7 bytes with word at offset 1, so over five elements word meets all four alignments
   modulo 4. */
struct __attribute__((packed)) bf_packed {
    uint8_t tag;
    uint32_t word;
    int16_t half;
};

void bf_compute(uint32_t* out) {
    uint32_t state = 12345u;
    int i;
    for (i = 0; i < BF_RESULTS; ++i) out[i] = 0;

    /* Signed and unsigned division, remainders and comparisons. */
    uint32_t acc = 0;
    for (i = 0; i < 200; ++i) {
        int32_t a = (int32_t)bf_next(&state);
        int32_t b = (int32_t)(bf_next(&state) >> (i % 29));
        /* Division by zero and INT32_MIN / -1 are undefined in C, so the two builds could differ
           there. */
        if (b == 0 || (a == INT32_MIN && b == -1)) b = 3;
        uint32_t ua = (uint32_t)a, ub = (uint32_t)b | 1u;
        acc = acc * 31u + (uint32_t)(a / b) + (uint32_t)(a % b) * 7u;
        acc ^= (ua / ub) + (ua % ub);
        /* Packs four comparisons into 0-15: a = -1, b = 3 gives 1 + 0 + 4 + 8 = 13, since -1 is
           the largest value when unsigned. */
        acc += (a < b) + 2u * (ua < ub) + 4u * (a <= 0) + 8u * (b > 0);
    }
    out[0] = acc;

    /* 64-bit products and shifts. */
    uint64_t wide = 0;
    for (i = 0; i < 100; ++i) {
        int32_t a = (int32_t)bf_next(&state);
        int32_t b = (int32_t)bf_next(&state);
        wide += (uint64_t)((int64_t)a * (int64_t)b);
        /* Signed and unsigned products share their low 32 bits; only the high word tells them
           apart. */
        wide ^= (uint64_t)(uint32_t)a * (uint64_t)(uint32_t)b;
        wide = (wide << 7) | (wide >> 57);
    }
    out[1] = (uint32_t)wide;
    out[2] = (uint32_t)(wide >> 32);

    /* Variable shifts, both kinds. */
    uint32_t sh = 0;
    for (i = 0; i < 64; ++i) {
        uint32_t v = bf_next(&state);
        /* Stays within 0-31, as shifting by 32 is undefined. */
        uint32_t n = (uint32_t)i & 31u;
        sh += (v << n) ^ (v >> n) ^ (uint32_t)((int32_t)v >> n);
    }
    out[3] = sh;

    /* Narrow loads and stores with sign extension. */
    int8_t bytes[32];
    int16_t halves[16];
    uint8_t ubytes[32];
    for (i = 0; i < 32; ++i) {
        bytes[i] = (int8_t)bf_next(&state);
        ubytes[i] = (uint8_t)(bytes[i] * 3);
    }
    /* Can exceed 16 bits and wrap: -128 * 300 - 128 = -38528 is stored as 27008. */
    for (i = 0; i < 16; ++i) halves[i] = (int16_t)(bytes[2 * i] * 300 + bytes[2 * i + 1]);
    uint32_t narrow = 0;
    for (i = 0; i < 32; ++i) narrow = narrow * 5u + (uint32_t)(int32_t)bytes[i] + ubytes[i];
    for (i = 0; i < 16; ++i) narrow = narrow * 3u + (uint32_t)(int32_t)halves[i] + (uint16_t)halves[i];
    out[4] = narrow;

    /* Insertion sort with signed compares. */
    int32_t sorted[40];
    for (i = 0; i < 40; ++i) sorted[i] = (int32_t)bf_next(&state) >> (i % 5);
    for (i = 1; i < 40; ++i) {
        int32_t v = sorted[i];
        int j = i - 1;
        /* The index test must come first, or sorted[-1] would be read. */
        while (j >= 0 && sorted[j] > v) {
            sorted[j + 1] = sorted[j];
            --j;
        }
        sorted[j + 1] = v;
    }
    for (i = 0; i < 40; ++i) out[8 + i] = (uint32_t)sorted[i];

    /* Unaligned fields through a packed struct. */
    volatile struct bf_packed packed[5];
    uint32_t unaligned = 0;
    for (i = 0; i < 5; ++i) {
        packed[i].tag = (uint8_t)i;
        packed[i].word = bf_next(&state);
        packed[i].half = (int16_t)bf_next(&state);
    }
    for (i = 0; i < 5; ++i) unaligned = unaligned * 17u + packed[i].word + (uint32_t)packed[i].half + packed[i].tag;
    out[5] = unaligned;

    /* Jump tables, function pointers and recursion. */
    uint32_t mixed = 0;
    for (i = 0; i < 90; ++i) {
        uint32_t v = bf_next(&state);
        /* The remainder by 9 fixes the remainder by 3, so each case always meets the same
           operation: v = 14 takes case 5, giving 42, then multiplies by 43. */
        mixed = bf_ops[v % 3u](mixed, bf_classify(v));
    }
    out[6] = mixed;
    out[7] = (uint32_t)bf_fib(18);

    /* Saturating-style arithmetic with overflow-free checks. */
    for (i = 0; i < 40; ++i) {
        int32_t a = (int32_t)bf_next(&state);
        int32_t b = (int32_t)bf_next(&state);
        /* Added in 64 bits because 32-bit signed overflow is undefined; 2000000000 twice gives
           4000000000, clamped to 2147483647. */
        int64_t s = (int64_t)a + (int64_t)b;
        int32_t c = s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : (int32_t)s;
        out[48 + i] = (uint32_t)c;
    }
}
