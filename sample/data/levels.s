# "XC/LEVELS.DAT": the level table. "LVLS", the number of levels, then per
# level its id and the number of petals to collect.
    .data
    .ascii  "LVLS"
    .word   4
    .word   0x00001001, 3
    .word   0x00001002, 4
    .word   0x00002001, 5
    .word   0x00002002, 2
