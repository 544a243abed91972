/* The sample disc's game. */
#include "kernel.h"

int main(void)
{
    printf("Brackenfold sample disc: hello from the guest\n");
    return 0;
}
