/* Small text helpers the sample's C files share: decimal numbers appended to
 * a line buffer for the guest's text output. */
#ifndef SAMPLE_TEXT_H
#define SAMPLE_TEXT_H

#include "retail.h"

/* Appends an unsigned decimal number; returns the new end (a 0 is written). */
static inline char* appendNumber(char* out, u32 value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
}

/* The same for a signed number, with a leading '-' below zero. */
static inline char* appendSigned(char* out, s32 value) {
    if (value < 0) {
        *out++ = '-';
        return appendNumber(out, 0u - (u32)value);
    }
    return appendNumber(out, (u32)value);
}

#endif
