// Pads: keyboard and game controllers turned into the console's pad data.
// Everything the system core calls for pads is declared here and defined in
// src/VantrPad.cpp alone.
#pragma once

#include <cstdint>

struct _SDL_GameController;

// 8-byte pad buffer owned by the host: status, id, buttons (active low),
// right stick X/Y, left stick X/Y.
struct Vantr_PadBuffer {
    uint8_t status;
    uint8_t id;
    uint8_t buttons[2];
    uint8_t rightX, rightY, leftX, leftY;
};

enum { VANTR_KEY_BINDINGS = 16, VANTR_CONTROLLER_BINDINGS = 20 };

extern uint32_t Vantr_KeyboardMapping[VANTR_KEY_BINDINGS];
extern uint32_t Vantr_ControllerMapping[VANTR_CONTROLLER_BINDINGS];
extern const uint8_t* Vantr_KeyboardState;
// Which ports take keyboard input: bit 0 port 1, bit 1 port 2 (F4 cycles it).
extern int32_t Vantr_KeyboardPortMask;

void Vantr_Pad_SetDefaultBindings();
int32_t Vantr_Pad_InitSystem();
void Vantr_Pad_SetBuffers(Vantr_PadBuffer* port1, Vantr_PadBuffer* port2);
void Vantr_Pad_SetBuffer(int32_t port, Vantr_PadBuffer* buffer);
void Vantr_Pad_Enable();
void Vantr_Pad_Disable();
void Vantr_Pad_Update();
uint16_t Vantr_Pad_ReadKeyboard();
void Vantr_Pad_ReadController(_SDL_GameController* controller, Vantr_PadBuffer* buffer);
void Vantr_Pad_OnControllerAdded(int32_t deviceIndex);
void Vantr_Pad_OnControllerRemoved(int32_t instanceId);
void Vantr_Pad_LogDevices();
// Key presses counted by the event pump, one per key-down event (repeats
// aside), so that a key pressed and released between two reads still
// counts once. A reader keeps the count it saw last.
uint32_t Vantr_KeyPressCount(int32_t scancode);
void Vantr_Key_NotePress(int32_t scancode);
// The next pad update takes only presses counted after this call.
void Vantr_Pad_ForgetKeyPresses();
// Forgets the layer's pad state when the layer shuts down.
void Vantr_Pad_Shutdown();
int32_t Vantr_LookupKeyBinding(const char* name, int32_t fallback);
int32_t Vantr_LookupControllerBinding(const char* name, int32_t fallback);
