# Two handlers that count their calls (0x80100000 and 0x80100004) and a
# main loop that spins. The handlers sit at fixed places after the entry.
    .include "loop_common.inc"
    ENTRY
    b       _start
    nop
handler_one:                       # 0x80010008
    COUNT_CALL 0
handler_two:                       # 0x80010020
    COUNT_CALL 4
