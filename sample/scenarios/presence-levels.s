# "XC/LEVELS.DAT" of the rich-presence test disc: level kinds the chat
# client's activity names. Chinatown (kind 1) with two petals, then the boss
# of kind 11 with one: "Chinatown | Level 1", "Chinatown | Level 2",
# "Boss | Level 1", a petal every 60 frames.
    .data
    .ascii  "LVLS"
    .word   2
    .word   1, 2
    .word   11, 1
