# The sample's routines at the fixed addresses of the retail game's layout.
#
# Each routine lives in a section named ".retail.<address>" (eight upper-case
# hex digits); the build places every such section at its address, so a new
# fixed-address routine needs nothing but its section here (or a RETAIL_AT
# function in C). Use `.org` inside a section to put one instruction of a
# routine at a fixed address.
#
# The host replaces the CD, VSync, DrawSync, callback-slot and movie-player
# routines whole: their bodies are `break 1`, so a call the host does not take
# over stops the run right at the routine.
    .set noreorder
    .set nomacro

    .macro HOST_ROUTINE name
    .globl \name
    .type \name, @function
\name:
    break   1
    jr      $ra
    nop
    .endm

# --- Routines the host answers -------------------------------------------
    .section .retail.80014534, "ax"
HOST_ROUTINE MoviePlayer            # the game's own movie player
    .section .retail.80026C04, "ax"
HOST_ROUTINE DrawSync               # a0 = 0 wait, 1 query; v0 = 0
    .section .retail.800366E8, "ax"
HOST_ROUTINE VSync                  # a0 = 0 next blank, n blanks, -1 counter
    .section .retail.8002CEB4, "ax"
HOST_ROUTINE SetVsyncCallback       # a0 = function (slot 4); v0 = old one
    .section .retail.8002CEE8, "ax"
HOST_ROUTINE SetVsyncCallbackSlot   # a0 = slot 0..7, a1 = function
    .section .retail.800B8724, "ax"
HOST_ROUTINE CdRead                 # a0 = sectors, a1 = destination; v0 = 1
    .section .retail.800B88C0, "ax"
HOST_ROUTINE CdReadSync             # a0 = 1 query; v0 = sectors still owed
    .section .retail.800B89C4, "ax"
HOST_ROUTINE CdStatus               # v0 = drive status, 0 when idle
    .section .retail.800C6908, "ax"
HOST_ROUTINE CdMode                 # v0 = 2
    .section .retail.800C6B88, "ax"
HOST_ROUTINE CdSync                 # a1 = status byte or 0; v0 = 2
    .section .retail.800C6E50, "ax"
HOST_ROUTINE CdControl              # a0 = command, a1 = parameters, a2 = result
    .section .retail.800C746C, "ax"
HOST_ROUTINE CdReset                # v0 = 0

# --- Front-end menu code ---------------------------------------------------
# Menu node: +0 next, +12 id, +16 selected id, +24 first item, +28 last item.
# Item: +0 next item.
    .section .retail.80010D08, "ax"
    .globl MenuCountItems
    .type MenuCountItems, @function
MenuCountItems:                     # a0 = option menu, a1 = page; v0 = items
    addu    $v0, $zero, $zero
    beq     $a1, $zero, 2f
    addiu   $t1, $zero, 64          # a broken list ends after 64 items
    lw      $t0, 24($a1)
    nop
1:  beq     $t0, $zero, 2f
    addiu   $t1, $t1, -1
    beq     $t1, $zero, 2f
    nop
    lw      $t0, 0($t0)
    b       1b
    addiu   $v0, $v0, 1
2:  jr      $ra
    nop

    .globl MenuSelectPage
    .type MenuSelectPage, @function
MenuSelectPage:                     # a0 = page; v0 = its id, v1 = first item
    addiu   $sp, $sp, -8
    sw      $s1, 0($sp)
    addu    $s1, $a0, $zero
    .org    0x80010E0C - 0x80010D08
    lw      $v0, 12($s1)            # 0x80010E0C: the page's id
    lw      $v1, 24($s1)
    sw      $v0, 16($s1)            # remembered as the selected page
    lw      $s1, 0($sp)             # 0x80010E18
    jr      $ra
    addiu   $sp, $sp, 8
    addu    $zero, $zero, $zero     # the fourth word of the selection fingerprint

    .section .retail.8005F7DC, "ax"
    .globl OptionMenuCount
    .type OptionMenuCount, @function
OptionMenuCount:                    # a0 = option menu; v0 = pages in its list (+48)
    addu    $v1, $zero, $zero
    lw      $v0, 48($a0)
    addiu   $t0, $zero, 32          # at most 32 pages
    beq     $v0, $zero, 2f
    nop
1:  addiu   $v1, $v1, 1
    lw      $v0, 0($v0)
    addiu   $t0, $t0, -1
    beq     $t0, $zero, 2f
    nop
    bne     $v0, $zero, 1b
    nop
2:  jr      $ra
    addu    $v0, $v1, $zero

# --- Movies ------------------------------------------------------------------
# MoviePlay(path): asks for the movie, then calls the player from 0x8002BD04
# so that the player sees its one caller's return address, 0x8002BD0C.
    .section .retail.8002BCE8, "ax"
    .globl MoviePlay
    .type MoviePlay, @function
MoviePlay:
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $a0, 16($sp)
    addu    $a1, $a0, $zero         # the request takes the path in a1
    jal     MovieRequest
    addu    $a0, $zero, $zero
    lw      $a0, 16($sp)
    .org    0x8002BD04 - 0x8002BCE8
    jal     MoviePlayer             # 0x8002BD04
    nop
    lw      $ra, 20($sp)            # 0x8002BD0C
    addiu   $sp, $sp, 24
    jr      $ra
    nop

# --- Render queue: waiting for a layer, queueing layers and swaps -----------
# View (word at 0x800DD780): +16 the layer array, +36 the offset of the wait
# counter inside the render queue. Render queue (word at 0x800DD7A0): +0
# layer count, +28 the layer being drawn, +32 the wait counter. Layer: +12
# state, +44 its class, whose +24 is the layer's draw handler. A layer of the
# scene class (handler 0x800A03AC) waits while its state is 1 (swap queued),
# one of the overlay class (0x800A05FC) while it is 2.
    .section .retail.8009FD80, "ax"
    .globl WaitForLayer
    .type WaitForLayer, @function
WaitForLayer:                       # a0 = layer index; v0 = wait passes so far
    addiu   $sp, $sp, -32
    sw      $ra, 28($sp)
    sw      $s0, 24($sp)
    sw      $s1, 20($sp)
    sw      $s2, 16($sp)
    addu    $s2, $a0, $zero
    lui     $t0, 0x800E
    lw      $s0, -0x2860($t0)       # render queue
    lw      $s1, -0x2880($t0)       # view
    nop
    lw      $t1, 16($s1)
    sll     $t2, $s2, 2
    addu    $a1, $t2, $t1           # a1 = the layer's slot in the array
    lw      $t3, 36($s1)
    nop
    addu    $t3, $s0, $t3
    lw      $v1, 0($t3)
    b       WaitForLayerCall
    addu    $v0, $zero, $zero
    .org    0x8009FDEC - 0x8009FD80
WaitForLayerCall:                   # 0x8009FDEC
    addiu   $a0, $zero, 1           # DrawSync(1): a query, never a wait
WaitForLayerPass:                   # 0x8009FDF0: DrawSync returns here
    lw      $t0, 0($a1)             # the layer
    lw      $t3, 36($s1)
    lw      $t1, 44($t0)            # its class
    lw      $t2, 12($t0)            # its state
    lw      $t1, 24($t1)            # its handler
    lui     $t4, 0x800A
    ori     $t5, $t4, 0x03AC
    bne     $t1, $t5, 1f
    addiu   $t6, $zero, 1
    beq     $t2, $t6, 2f
    nop
    b       3f
    nop
1:  ori     $t5, $t4, 0x05FC
    bne     $t1, $t5, 3f
    addiu   $t6, $zero, 2
    bne     $t2, $t6, 3f
    nop
2:  addu    $t3, $s0, $t3           # one more pass: count it
    addiu   $v1, $v1, 1
    sw      $v1, 0($t3)
    lui     $ra, 0x800A
    j       DrawSync
    addiu   $ra, $ra, -0x210        # back to 0x8009FDF0
3:  addu    $v0, $v1, $zero
    lw      $s2, 16($sp)
    lw      $s1, 20($sp)
    lw      $s0, 24($sp)
    lw      $ra, 28($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 32

# QueueLayer(layer, ordering-table head): the layer becomes the one being
# drawn and its ordering table goes to the GPU by a linked-list DMA.
    .org    0x8009FEE4 - 0x8009FD80
    .globl QueueLayer
    .type QueueLayer, @function
QueueLayer:                         # 0x8009FEE4
    lui     $t0, 0x800E
    lw      $t0, -0x2860($t0)       # render queue
    lui     $t1, 0x1F80
    sw      $a0, 28($t0)
    lui     $t2, 0x00FF
    ori     $t2, $t2, 0xFFFF
    and     $a1, $a1, $t2
    sw      $a1, 0x10A0($t1)        # DMA2 MADR
    sw      $zero, 0x10A4($t1)      # DMA2 BCR
    lui     $t2, 0x0100
    ori     $t2, $t2, 0x0401        # start, linked list, from RAM
    jr      $ra
    sw      $t2, 0x10A8($t1)        # DMA2 CHCR

# QueueSwap(layer, buffer y): the picture at y is shown at the next swap the
# VSync callback allows; the layer waits (state 1) until then.
    .org    0x8009FF7C - 0x8009FD80
    .globl QueueSwap
    .type QueueSwap, @function
QueueSwap:                          # 0x8009FF7C
    lui     $t0, 0x800D
    sw      $a1, 0x4014($t0)        # the picture to show
    addiu   $t1, $zero, 1
    jr      $ra
    sw      $t1, 12($a0)

# --- VSync callback -------------------------------------------------------
# Called by the host at every vertical blank. It swaps the display to the
# picture QueueSwap named, at most every second blank (30 Hz): the compare
# at 0x800A015C is the swap gate.
    .section .retail.800A0140, "ax"
    .globl VsyncCallback
    .type VsyncCallback, @function
VsyncCallback:
    lui     $t0, 0x800D
    lw      $v0, 0x4010($t0)        # blanks since the last swap
    nop
    addiu   $v0, $v0, 1
    sw      $v0, 0x4010($t0)
    nop
    nop
    .org    0x800A015C - 0x800A0140
    sltiu   $v0, $v0, 2             # 0x800A015C
    bne     $v0, $zero, 1f
    lui     $t1, 0x800E
    lw      $t1, -0x2880($t1)       # view
    nop
    lw      $t1, 16($t1)            # layers
    nop
    lw      $t1, 24($t1)            # layer 6, the scene
    nop
    beq     $t1, $zero, 1f
    nop
    lw      $t2, 12($t1)
    addiu   $t3, $zero, 1
    bne     $t2, $t3, 1f
    nop
    lw      $t4, 0x4014($t0)        # swap: show the picture just drawn
    lui     $t5, 0x0500
    sll     $t4, $t4, 10
    or      $t5, $t5, $t4
    lui     $t6, 0x1F80
    sw      $t5, 0x1814($t6)        # GP1(05h) display start
    sw      $zero, 12($t1)          # shown: the game's wait ends
    sw      $zero, 0x4010($t0)
    lw      $t7, 0x4018($t0)
    nop
    addiu   $t7, $t7, 1
    sw      $t7, 0x4018($t0)
1:  jr      $ra
    nop
