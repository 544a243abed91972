# Builds an 8-entry ordering table with DMA6, links five GP0 packets into it
# the way a game's add-primitive routine does, and sends it with a linked-list
# DMA2. The walk starts at the table's top entry, so slot 7 goes first and
# packets added later to a slot go before the earlier ones.

        .set noreorder
        .set nomacro

        .equ IO, 0xBF800000
        .equ OT, 0x800F0000            # 8 entries: OT .. OT + 28
        .equ OT_TOP, 0x800F001C

        .text
        .globl _start
_start:
        lui     $s7, 0xBF80            # I/O window
        sw      $zero, 0x1814($s7)     # GP1(00h): reset
        lui     $t0, 0x0503
        ori     $t0, $t0, 0xC000       # GP1(05h): display start (0, 240)
        sw      $t0, 0x1814($s7)

        # Clear the ordering table: MADR = top entry, 8 entries, start.
        lui     $s0, 0x800F
        ori     $s0, $s0, 0x001C
        sw      $s0, 0x10E0($s7)
        addiu   $t0, $zero, 8
        sw      $t0, 0x10E4($s7)
        lui     $t0, 0x1100
        ori     $t0, $t0, 0x0002
        sw      $t0, 0x10E8($s7)

        # Link the packets: a0 = table entry, a1 = packet, a2 = words.
        lui     $s1, 0x800F            # s1 = &OT[0]
        lui     $s2, %hi(pkt_b)
        addiu   $s2, $s2, %lo(pkt_b)
        addiu   $a0, $s1, 28
        addu    $a1, $s2, $zero
        jal     addprim
        addiu   $a2, $zero, 1          # delay slot

        lui     $a1, %hi(pkt_a)
        addiu   $a1, $a1, %lo(pkt_a)
        addiu   $a0, $s1, 20
        jal     addprim
        addiu   $a2, $zero, 4

        lui     $a1, %hi(pkt_c)
        addiu   $a1, $a1, %lo(pkt_c)
        addiu   $a0, $s1, 20
        jal     addprim
        addiu   $a2, $zero, 3

        lui     $a1, %hi(pkt_e)
        addiu   $a1, $a1, %lo(pkt_e)
        addiu   $a0, $s1, 8
        jal     addprim
        addiu   $a2, $zero, 7

        lui     $a1, %hi(pkt_d)
        addiu   $a1, $a1, %lo(pkt_d)
        addu    $a0, $s1, $zero
        jal     addprim
        addiu   $a2, $zero, 5

        # Wait until the GPU takes a DMA block (GPUSTAT bit 28).
wait:   lw      $t0, 0x1814($s7)
        lui     $t1, 0x1000
        and     $t0, $t0, $t1
        beq     $t0, $zero, wait
        nop

        # Send the table: linked-list DMA2 from the top entry.
        sw      $s0, 0x10A0($s7)
        sw      $zero, 0x10A4($s7)
        lui     $t0, 0x0100
        ori     $t0, $t0, 0x0401
        sw      $t0, 0x10A8($s7)
        lw      $v0, 0x10A8($s7)       # CHCR reads back with the start bit clear
        break   0
        nop

# tag = words << 24 | (entry & 0xFFFFFF); entry = (entry & 0xFF000000) | (packet & 0xFFFFFF)
addprim:
        lw      $t2, 0($a0)
        lui     $t3, 0x00FF
        ori     $t3, $t3, 0xFFFF
        and     $t4, $t2, $t3
        sll     $t5, $a2, 24
        or      $t4, $t4, $t5
        sw      $t4, 0($a1)
        and     $t6, $a1, $t3
        lui     $t7, 0xFF00
        and     $t2, $t2, $t7
        or      $t2, $t2, $t6
        jr      $ra
        sw      $t2, 0($a0)            # delay slot

        .data
        .align  2
pkt_a:  .word   0, 0x20FF0000, 0x00100010, 0x00100040, 0x00400010        # flat triangle
pkt_b:  .word   0, 0xE1000600                                           # draw mode
pkt_c:  .word   0, 0x02123456, 0x00000000, 0x00F00140                   # fill
pkt_d:  .word   0, 0x2800FF00, 0x00200020, 0x00200060, 0x00600020, 0x00600060  # flat quad
pkt_e:  .word   0, 0x58FF0000, 0x00050005, 0x0000FF00, 0x00500005, 0x000000FF, 0x00500050, 0x55555555  # shaded polyline
