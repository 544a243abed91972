# Saves and loads a memory-card file through the kernel's file calls, the way
# a game does: a completion event opened and enabled, "bu00:" names, an
# 8,192-byte write, a wildcard listing, and the file read back. Every result
# goes to the results area for the host to check; the guest also compares
# the bytes it read with the bytes it wrote.
#
# Results (words at 0x8010A000):
#   0 event handle        1 open (create)      2 write          3 test event after write
#   4 close               5 first file         6 next file      7 open (existing)
#   8 read                9 test after read   10 test again     11 close
#  12 mismatching bytes  13 read of a closed descriptor  14 test of the error event

        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $s7, 0x8010
        ori     $s7, $s7, 0xA000        # results
        lui     $s0, 0x8010             # source buffer 0x80100000
        lui     $s3, 0x8010
        ori     $s3, $s3, 0x4000        # destination buffer 0x80104000
        lui     $s4, 0x8010
        ori     $s4, $s4, 0x8000        # directory entries 0x80108000

        # source[i] = i * 7 + 3
        addu    $t0, $0, $0
        addiu   $t3, $0, 8192
fill:
        sll     $t4, $t0, 3
        subu    $t4, $t4, $t0
        addiu   $t4, $t4, 3
        addu    $t5, $s0, $t0
        sb      $t4, 0($t5)
        addiu   $t0, $t0, 1
        bne     $t0, $t3, fill
        nop

        # OpenEvent(0xF4000001, 4, 0x2000, 0): the file calls' completion
        lui     $a0, 0xF400
        ori     $a0, $a0, 1
        addiu   $a1, $0, 4
        addiu   $a2, $0, 0x2000
        addu    $a3, $0, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x08
        addu    $s1, $v0, $0
        sw      $v0, 0($s7)
        # EnableEvent(handle)
        addu    $a0, $s1, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0C

        # fd = open("bu00:SAVE01", one block, create)
        lui     $a0, %hi(save_name)
        addiu   $a0, $a0, %lo(save_name)
        lui     $a1, 0x0001
        ori     $a1, $a1, 0x0200
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x32
        addu    $s2, $v0, $0
        sw      $v0, 4($s7)

        # write(fd, source, 8192)
        addu    $a0, $s2, $0
        addu    $a1, $s0, $0
        addiu   $a2, $0, 8192
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x35
        sw      $v0, 8($s7)

        # TestEvent(handle)
        addu    $a0, $s1, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0B
        sw      $v0, 12($s7)

        # close(fd)
        addu    $a0, $s2, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x36
        sw      $v0, 16($s7)

        # firstfile("bu00:SAVE*", entry 0)
        lui     $a0, %hi(pattern)
        addiu   $a0, $a0, %lo(pattern)
        addu    $a1, $s4, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x42
        sw      $v0, 20($s7)

        # nextfile(entry 1)
        addiu   $a0, $s4, 40
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x43
        sw      $v0, 24($s7)

        # fd = open("bu00:SAVE01", read)
        lui     $a0, %hi(save_name)
        addiu   $a0, $a0, %lo(save_name)
        addiu   $a1, $0, 1
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x32
        addu    $s2, $v0, $0
        sw      $v0, 28($s7)

        # read(fd, destination, 8192)
        addu    $a0, $s2, $0
        addu    $a1, $s3, $0
        addiu   $a2, $0, 8192
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x34
        sw      $v0, 32($s7)

        # TestEvent twice: the second finds it consumed
        addu    $a0, $s1, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0B
        sw      $v0, 36($s7)
        addu    $a0, $s1, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0B
        sw      $v0, 40($s7)

        # close(fd)
        addu    $a0, $s2, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x36
        sw      $v0, 44($s7)

        # count bytes that differ between source and destination
        addu    $t0, $0, $0
        addu    $t6, $0, $0
        addiu   $t3, $0, 8192
compare:
        addu    $t4, $s0, $t0
        lbu     $t4, 0($t4)
        addu    $t5, $s3, $t0
        lbu     $t5, 0($t5)
        addiu   $t0, $t0, 1
        beq     $t4, $t5, same
        nop
        addiu   $t6, $t6, 1
same:
        bne     $t0, $t3, compare
        nop
        sw      $t6, 48($s7)

        # an error: OpenEvent(0xF4000001, 0x8000, 0x2000), enable, read a closed descriptor, test
        lui     $a0, 0xF400
        ori     $a0, $a0, 1
        addiu   $a1, $0, 0x7FFF
        addiu   $a1, $a1, 1
        addiu   $a2, $0, 0x2000
        addu    $a3, $0, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x08
        addu    $s5, $v0, $0
        addu    $a0, $s5, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0C
        addu    $a0, $s2, $0
        addu    $a1, $s3, $0
        addiu   $a2, $0, 16
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x34
        sw      $v0, 52($s7)
        addu    $a0, $s5, $0
        addiu   $t2, $0, 0xB0
        jalr    $t2
        addiu   $t1, $0, 0x0B
        sw      $v0, 56($s7)

        # puts through the A0 table
        lui     $a0, %hi(done_text)
        addiu   $a0, $a0, %lo(done_text)
        addiu   $t2, $0, 0xA0
        jalr    $t2
        addiu   $t1, $0, 0x3F

        break   0
        nop

        .data
save_name:
        .asciz  "bu00:SAVE01"
pattern:
        .asciz  "bu00:SAVE*"
done_text:
        .asciz  "kernel card files done"
