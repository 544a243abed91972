/* Kernel calls of the sample (stubs in crt0.s). */
#ifndef BRACKENFOLD_SAMPLE_KERNEL_H
#define BRACKENFOLD_SAMPLE_KERNEL_H

int printf(const char *format, ...); /* A0 3Fh */

#endif
