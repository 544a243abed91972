/* Kernel calls of the sample (stubs in crt0.s). */
#ifndef BRACKENFOLD_SAMPLE_KERNEL_H
#define BRACKENFOLD_SAMPLE_KERNEL_H

int printf(const char *format, ...);                        /* A0 3Fh: prints the text as it is */
int CardOpen(const char *name, unsigned int mode);          /* B0 32h */
int CardWrite(int fd, const void *source, unsigned int n);  /* B0 35h */
int CardClose(int fd);                                       /* B0 36h */
void KernelUnanswered(void);                                 /* B0 03h: not answered */

#endif
